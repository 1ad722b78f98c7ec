// Reading a restore's resume state from its file without holding it in
// memory: the file is parsed as a stream of JSON events, once to check it
// whole, then once more to hand over its finished files one at a time. The
// outcome, errors included, is that of decoding the file's text as one
// document (nesting limited to kMaxJsonDepth, later duplicate members
// replacing earlier ones), with one difference: a finished-file entry that
// is not true or false fails the state even when a later duplicate of its
// key is (keeping every key to tell would hold the state in memory).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane::snapshot {

// The resume state's members other than its finished files.
struct ResumeHeader {
  std::string SnapshotID;
  int64_t BytesRestored = 0;
};

// Reads the resume state at `path`: "read resume state: %w" when the file
// cannot be read, "decode resume state: %w" when it is not a resume state.
// Only once the whole file is known good is `entry` called, for each member
// of "completedFiles" in file order (a key may come again; the last value
// counts).
Error readResumeStateFile(const std::string& path, ResumeHeader& header,
                          const std::function<void(std::string_view key, bool done)>& entry);

}  // namespace orvane::snapshot
