// The memory the performance-log reader takes beyond what it had: the peak
// resident size during one read, for a log of blank lines (nothing kept)
// and for one of real lines (every line kept), with the time of that read.
//
// Run in the build environment, no display needed:
//     tools/run build/bench/bench-log-memory [blank] [real]
//
// The process runs under an address-space limit (8 GiB; the first argument
// `--limit-gib N` changes it), so that a reader that asks for far more than
// the log holds fails here with "refused" instead of pressing on a shared
// machine.
#include "glib_glue.hh"
#include "performance_log.hh"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <format>
#include <fstream>
#include <new>
#include <string>
#include <vector>

using namespace murmel;

namespace {

constexpr std::size_t BLANK_LOG_BYTES = 100u << 20;
constexpr std::size_t REAL_LOG_LINES = 1'000'000;

void write_blank_log(const std::filesystem::path& path)
{
    std::ofstream{path, std::ios::binary} << std::string(BLANK_LOG_BYTES, '\n');
}

// Lines as the service writes them, cycling through a few configurations.
void write_real_log(const std::filesystem::path& path)
{
    constexpr const char* MODELS[] = {"large-v3", "distil-medium.en", "models/ggml-small.en.bin", "tiny"};
    constexpr const char* DEVICES[] = {"cuda", "cpu", "auto"};
    std::string text;
    text.reserve(REAL_LOG_LINES * 110);
    for (std::size_t index = 0; index < REAL_LOG_LINES; ++index) {
        const double audio = 0.5 + static_cast<double>(index % 997) / 50;
        text += std::format(R"({{"t":{:.3f},"model":"{}","device":"{}","proc_s":{:.4f},"audio_s":{:.4f},"words":{}}})",
                            1.7e9 + static_cast<double>(index), MODELS[index % 4], DEVICES[index % 3],
                            0.2 + 0.05 * audio, audio, static_cast<int>(audio * 2.5));
        text += '\n';
    }
    std::ofstream{path, std::ios::binary} << text;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long status_kib(const std::string& field)
{
    std::ifstream status{"/proc/self/status"};
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Starts the peak resident size afresh from the current size.
bool reset_peak()
{
    std::ofstream clear{"/proc/self/clear_refs"};
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

void measure(const char* name, const std::filesystem::path& path)
{
    const double file_mib = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
    if (!reset_peak()) {
        std::printf("%-6s cannot reset the peak resident size (/proc/self/clear_refs)\n", name);
        return;
    }
    const long before = status_kib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    std::size_t rows = 0;
    try {
        rows = read_performance_log_rows_at(path, 0).size();
    } catch (const std::bad_alloc&) {
        std::printf("%-6s file %6.1f MiB: refused, asks for more memory than the limit\n", name, file_mib);
        return;
    }
    const double milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double peak_mib = static_cast<double>(status_kib("VmHWM") - before) / 1024;
    std::printf("%-6s file %6.1f MiB, %8zu rows kept: peak %7.1f MiB above the start (%.2f × the file), %7.1f ms\n",
                name, file_mib, rows, peak_mib, peak_mib / file_mib, milliseconds);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> parts(argv + 1, argv + argc);
    rlim_t limit_gib = 8;
    if (parts.size() >= 2 && parts[0] == "--limit-gib") {
        limit_gib = std::stoul(parts[1]);
        parts.erase(parts.begin(), parts.begin() + 2);
    }
    const rlimit limit{limit_gib << 30, limit_gib << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        std::perror("setrlimit");
    auto wanted = [&parts](const char* part) { return parts.empty() || std::ranges::find(parts, part) != parts.end(); };

    CharPtr made{g_dir_make_tmp("murmel-bench-XXXXXX", nullptr)};
    const std::filesystem::path directory = made.get();
    std::printf("address-space limit %lu GiB; sizes in MiB of resident memory\n", static_cast<unsigned long>(limit_gib));
    if (wanted("blank")) {
        write_blank_log(directory / "blank.jsonl");
        measure("blank", directory / "blank.jsonl");
    }
    if (wanted("real")) {
        write_real_log(directory / "real.jsonl");
        measure("real", directory / "real.jsonl");
    }
    std::filesystem::remove_all(directory);
    return 0;
}
