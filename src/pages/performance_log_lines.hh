// What the log's one-off reader and its follower share: the file's bytes in
// a buffer the JSON reader may read past, and the lines' parsing.
#pragma once

#include "helper_thread.hh"
#include "huge_pages.hh"
#include "perf_row.hh"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace murmel {

// A padded text's storage: large buffers are mappings in huge pages where
// offered, small ones come from the heap.
struct ReleaseText {
    std::size_t length = 0;
    void operator()(char* bytes) const noexcept { HugePageAllocator<char>{}.deallocate(bytes, length); }
};

// A text buffer with the zeroed tail the JSON reader reads past the end.
struct PaddedText {
    std::unique_ptr<char[], ReleaseText> bytes;
    std::size_t size = 0;

    explicit PaddedText(std::size_t length);
    void shrink_to(std::size_t length);
    std::string_view text() const { return {bytes.get(), size}; }
};

// The log file, open, and what it was when opened.
struct OpenLog {
    int descriptor = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::size_t size = 0;

    OpenLog() = default;
    OpenLog(OpenLog&& other) noexcept;
    OpenLog& operator=(OpenLog&&) = delete;
    ~OpenLog();
};

// The regular file at `path`, or nothing.
std::optional<OpenLog> open_log(const std::filesystem::path& path);

// Up to `length` bytes of the log from `offset` into `into`: their count,
// fewer at the file's end, or nothing on a read error.
std::optional<std::size_t> read_at(const OpenLog& log, char* into, std::size_t offset, std::size_t length);

// The bytes from `offset` up to the size the file had when opened (fewer if
// it shrank since), or nothing on a read error. Large reads are made in two
// halves, one on `helper`.
std::optional<PaddedText> read_log_bytes(const OpenLog& log, std::size_t offset, HelperThread& helper);

bool is_utf8(std::string_view text);

// How lines are read: the service's plain lines by a scanner of their own
// and the rest by the JSON parser, or every line by the parser. Both give
// the same rows.
enum class LineReading { plain_first, parser_only };

// The rows of the lines of `text` (a padded buffer's) whose `t` is at least
// `cutoff`, in order; large texts are read in two halves, one on `helper`.
// The caller checks the text is UTF-8.
PerfRows parse_padded_lines(std::string_view text, double cutoff, HelperThread& helper,
                            LineReading reading = LineReading::plain_first);

}  // namespace murmel
