// Every socket the program opens itself, Asio's included, is close-on-exec.
// The link renames our calls of socket() and accept() to the two functions
// below (--wrap, set by qv_common for everything that links it), because Asio
// opens and accepts without the flag. Our own children get no descriptor above
// 2 anyway (common/process.cpp); this covers programs a library starts while
// one of our listeners is open. Shared libraries (Qt, libcurl) are not
// affected: they open their descriptors themselves.
#include <sys/socket.h>

extern "C" {

int __real_socket(int domain, int type, int protocol);

int __wrap_socket(int domain, int type, int protocol) { return __real_socket(domain, type | SOCK_CLOEXEC, protocol); }

int __wrap_accept(int fd, sockaddr* address, socklen_t* length) { return ::accept4(fd, address, length, SOCK_CLOEXEC); }

}
