// Read before every C++ source (forced include): libstdc++ 12's stable_sort,
// stable_partition and inplace_merge call its own get_temporary_buffer, which
// the library marks deprecated, and clang 18 and later report that deprecation
// inside the library's code whenever ours instantiates those algorithms (llvm
// issue 76515). The headers that hold that code are read here once, under a
// pragma that covers only these lines, so the library's internals stay as quiet
// as a system header's should while every warning of our own code still shows.
#pragma once

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <algorithm>
#include <memory>
#pragma clang diagnostic pop
