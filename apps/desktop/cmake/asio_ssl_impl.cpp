// Asio's SSL engine, apart, so a program that uses no TLS stream links none of it.
#include <boost/asio/ssl/impl/src.hpp>
