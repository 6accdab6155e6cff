// Boost.JSON built into the command instead of loaded as a shared library:
// one library fewer to map and bind before main.
#include <boost/json/src.hpp>
