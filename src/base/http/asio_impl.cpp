// The compiled parts of Asio, built once for the whole program.
#include <boost/asio/impl/src.hpp>
