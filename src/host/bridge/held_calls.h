#pragma once
// How much of a web process's calls may wait unanswered. A call counts its
// payload's bytes and kHeldCallBytes from the moment the program takes it
// until it is answered.
//
// - Each document holds at most kDocumentHeldBytes: the extension sends no
//   further call of a document at that mark until answers bring it below,
//   and the calls of the process's other pages, and the next document of the
//   same page, pass the ones it holds back. A single larger call still goes.
// - Each web process holds at most kProcessHeldBytes, over all its links and
//   documents, those that have left included, until their calls are
//   answered: the program reads no further calls of that process until
//   answers bring the sum below, whatever the process sends.
//
// Pure C++, like bridge_wire.h: the extension includes it alone.
#include <cstddef>

namespace cadra::host::bridge {

inline constexpr size_t kHeldCallBytes = 1024;
inline constexpr size_t kDocumentHeldBytes = 64u << 20;
inline constexpr size_t kProcessHeldBytes = 256u << 20;

}  // namespace cadra::host::bridge
