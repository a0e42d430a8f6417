#include "speed_figures.hh"

#include "performance_log.hh"

namespace murmel {

SpeedFigures FollowedSpeedFigures::update(const std::filesystem::path& path, double cutoff)
{
    // Another cutoff counts other rows: those of the whole log. (The first
    // read is a whole one anyway.)
    if (cutoff != analysis_.cutoff())
        log_.forget();
    LogNews news = log_.update(path, cutoff);
    if (news.from_start)
        analysis_.restart(cutoff);
    analysis_.add(news.rows);
    if (news.unfinished_row) {
        // Rare: the service caught in the middle of a line, or a log that
        // does not end in a newline. Its last row counts now, so the log
        // is read whole.
        const std::vector<PerfRow> rows = read_performance_log_at(path, cutoff);
        return {summarise_speeds(rows), build_chart_data(rows)};
    }
    return analysis_.figures();
}

}  // namespace murmel
