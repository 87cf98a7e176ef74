// nuv_stats_logfix: makes log files of the file logger importable again after
// a crash or a full disk, by cutting each after its last complete snapshot and
// ending it with "# EOF".
//
// The logger keeps "# EOF" after its last complete snapshot at all times, and
// writes a new snapshot behind that line before it overwrites it; so the first
// "# EOF" line of a file ends its complete snapshots, and whatever follows is
// the part of a snapshot that was being written. A file without such a line
// (written by an earlier logger, which added the end line only when it was
// stopped) is cut by its timestamps: every sample line of one snapshot carries
// the same one, a snapshot is known to be complete when another follows it, and
// the last one, which may have been cut anywhere, is dropped with the rest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

const char usage_text[] =
    "usage: nuv_stats_logfix FILE...\n"
    "Cuts each .openmetrics log file after its last complete snapshot and ends it with \"# EOF\",\n"
    "in place, so that promtool tsdb create-blocks-from openmetrics imports it. A complete file is\n"
    "left as it is. Exits 0 when every file is importable, 1 when one could not be read or written.\n";

constexpr std::string_view end_line = "# EOF";

// A sample line without the exemplar that may follow its value and time:
// the first " # " outside a quoted label value begins it.
std::string_view without_exemplar(std::string_view text)
{
    bool quoted = false;
    for (size_t i = 0; i < text.size(); i++) {
        if (quoted && text[i] == '\\')
            i++;
        else if (text[i] == '"')
            quoted = !quoted;
        else if (!quoted && text.compare(i, 3, " # ") == 0)
            return text.substr(0, i);
    }
    return text;
}

// What a file holds, line by line, up to its first end line.
class scanner {
  public:
    void line(std::string_view text, uint64_t start, uint64_t end)
    {
        if (text == end_line) {
            end_at_ = start;
            end_terminated_ = end > start + text.size();
            return;
        }
        if (text.empty() || text[0] == '#')
            return;
        // A sample line: its timestamp is its last field (before an exemplar).
        const std::string_view sample = without_exemplar(text);
        std::string_view stamp = sample.substr(sample.rfind(' ') + 1);
        if (snapshots_ == 0 || stamp != stamp_) {
            complete_end_ = sample_end_;
            snapshots_++;
            stamp_.assign(stamp);
        }
        sample_end_ = end;
    }
    bool done() const { return end_at_ != none; }

    uint64_t end_at_ = none;      // where the first end line starts
    bool end_terminated_ = false; // and whether a line feed follows it
    uint64_t snapshots_ = 0;      // snapshots seen before it (or in the file)
    uint64_t complete_end_ = 0;   // without end line: where the last snapshot but one ends
    static constexpr uint64_t none = UINT64_MAX;

  private:
    std::string stamp_;
    uint64_t sample_end_ = 0;
};

bool scan(int fd, scanner &s, uint64_t &size)
{
    static char buf[1 << 20];
    std::string carry; // the line that runs over the end of a read
    uint64_t at = 0;    // file offset of buf[0]
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        std::string_view chunk(buf, static_cast<size_t>(n));
        size_t from = 0;
        for (size_t nl; !s.done() && (nl = chunk.find('\n', from)) != std::string_view::npos; from = nl + 1) {
            if (carry.empty()) {
                s.line(chunk.substr(from, nl - from), at + from, at + nl + 1);
            } else {
                carry.append(chunk.substr(from, nl - from));
                s.line(carry, at + nl - carry.size(), at + nl + 1);
                carry.clear();
            }
        }
        if (!s.done())
            carry.append(chunk.substr(from));
        at += static_cast<uint64_t>(n);
    }
    // An end line without its line feed ends the file too.
    if (!s.done() && carry == end_line)
        s.line(carry, at - carry.size(), at);
    size = at;
    return true;
}

bool write_all(int fd, const char *p, size_t n, uint64_t at)
{
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w, n -= static_cast<size_t>(w), at += static_cast<uint64_t>(w);
    }
    return true;
}

// 0 when the file is importable now, 1 when it could not be read or written.
int fix(const char *path)
{
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "nuv_stats_logfix: %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    scanner s;
    uint64_t size = 0;
    if (!scan(fd, s, size)) {
        std::fprintf(stderr, "nuv_stats_logfix: %s: read failed: %s\n", path, std::strerror(errno));
        ::close(fd);
        return 1;
    }
    const bool has_end = s.done();
    // The end line goes where the complete snapshots end; the new length
    // takes it in. Written before the cut, so that an interrupted run leaves
    // a file this tool still repairs.
    const uint64_t cut = has_end ? s.end_at_ : s.complete_end_;
    const uint64_t length = cut + end_line.size() + 1;
    const uint64_t kept = has_end ? s.snapshots_ : (s.snapshots_ > 0 ? s.snapshots_ - 1 : 0);
    if (has_end && s.end_terminated_ && length == size) {
        std::printf("%s: complete, %llu snapshots, %llu bytes\n", path, static_cast<unsigned long long>(kept),
                    static_cast<unsigned long long>(size));
        ::close(fd);
        return 0;
    }
    bool ok = (has_end && s.end_terminated_) || write_all(fd, "# EOF\n", end_line.size() + 1, cut);
    ok = ok && ::ftruncate(fd, static_cast<off_t>(length)) == 0;
    int e = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "nuv_stats_logfix: %s: write failed: %s\n", path, std::strerror(e));
        return 1;
    }
    std::printf("%s: cut after %llu complete snapshots, at byte %llu of %llu, and ended with # EOF%s\n", path,
                static_cast<unsigned long long>(kept), static_cast<unsigned long long>(cut),
                static_cast<unsigned long long>(size),
                has_end ? "" : " (no end line: the last snapshot, which may be cut, is dropped too)");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (argc < 2 || argv[1][0] == '-') {
        std::fputs(usage_text, stderr);
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; i++)
        status |= fix(argv[i]);
    return status;
}
