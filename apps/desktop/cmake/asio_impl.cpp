// The compiled parts of Asio and Beast, built once for every target that
// links lumenarch_asio (the files that include them only declare them).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
