#pragma once
// Fatal stops: a broken invariant or a start-up step that cannot go on. The
// message goes to standard error and the process ends at once, without
// unwinding and without running any clean-up.
#include <string_view>

namespace cadra {

[[noreturn]] void fatal(std::string_view message);

}  // namespace cadra
