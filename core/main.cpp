// quorvane-desktop: everything happens in core::run.
#include "core/lifecycle.hpp"

int main(int argc, char** argv) { return core::run(argc, argv); }
