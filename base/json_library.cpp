// The compiled part of Boost.JSON, built into the helper instead of loaded from its shared
// library: the helper then needs no C++ shared library at all, which keeps its resident memory
// down (it is linked with the C++ runtime's static libraries).
#include <boost/json/src.hpp>
