#include "performance_log_follower.hh"

#include "performance_log_lines.hh"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace murmel {

namespace {

// A log rewritten in place to at least its old size shows in these bytes
// before the end of what was read: a rotation by copy and truncate, say.
constexpr std::size_t CHECKED_BYTES = 64;

std::optional<std::string> read_exactly(const OpenLog& log, std::size_t offset, std::size_t length)
{
    std::string bytes(length, '\0');
    if (read_at(log, bytes.data(), offset, length) != length)
        return std::nullopt;
    return bytes;
}

}  // namespace

void PerformanceLogFollower::forget()
{
    known_ = false;
    complete_bytes_ = 0;
    bytes_before_end_.clear();
    utf8_ = true;
}

LogNews PerformanceLogFollower::update(const std::filesystem::path& path, double cutoff)
{
    std::optional<OpenLog> log = open_log(path);
    const bool same_file = log && known_ && path == path_ && log->device == device_ && log->inode == inode_ &&
                           log->size >= complete_bytes_ &&
                           read_exactly(*log, complete_bytes_ - bytes_before_end_.size(), bytes_before_end_.size()) ==
                               bytes_before_end_;
    LogNews news;
    if (!same_file) {
        forget();
        news.from_start = true;
    }
    path_ = path;
    std::optional<PaddedText> added = log ? read_log_bytes(*log, complete_bytes_, helper_) : std::nullopt;
    if (!added) {
        forget();
        return {.from_start = true};
    }
    known_ = true;
    device_ = log->device;
    inode_ = log->inode;

    const std::string_view text = added->text();
    const std::size_t last_newline = text.rfind('\n');
    const std::size_t complete = last_newline == text.npos ? 0 : last_newline + 1;
    const std::string_view complete_lines = text.substr(0, complete);
    const std::string_view last_line = text.substr(complete);

    // A newline never falls inside a character, so the log is UTF-8 exactly
    // when each of its parts is. Once a complete line is not, nothing
    // appended can mend it; an unfinished line may still become UTF-8, and
    // the log is read whole again then.
    if (utf8_ && !is_utf8(complete_lines)) {
        utf8_ = false;
        news.from_start = true;
    }
    if (utf8_)
        news.rows = parse_padded_lines(complete_lines, cutoff, helper_);
    if (complete > 0) {
        const std::size_t kept = std::min(CHECKED_BYTES, complete_bytes_ + complete);
        std::string before_end{text.substr(complete - std::min(kept, complete), std::min(kept, complete))};
        if (kept > complete)
            before_end.insert(0, bytes_before_end_.substr(bytes_before_end_.size() - (kept - complete)));
        bytes_before_end_ = std::move(before_end);
        complete_bytes_ += complete;
    }
    if (!utf8_)
        return {.from_start = true};
    if (!is_utf8(last_line)) {
        forget();
        return {.from_start = true};
    }
    // The padding after the buffer's end stays readable for the parser.
    news.unfinished_row = !last_line.empty() && !parse_padded_lines(last_line, cutoff, helper_).empty();
    return news;
}

}  // namespace murmel
