// The non-template parts of Asio and Beast, compiled once here instead of in
// every file that includes them (the users see BOOST_*_SEPARATE_COMPILATION
// through qv_common). This is the largest single saving in build time.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
