// The time texts and counts in German and, from the same build and the same
// calls, in the C locale. The meson test gives LOCPATH (where a German
// locale is generated) and MURMEL_GUI_LOCALEDIR (the build's catalogues);
// each case picks its language with the Language helper.
#include "chart/chart_geometry.hh"
#include "dbus/dbus_calls.hh"
#include "dictation_logic.hh"
#include "history_export.hh"
#include "test_support.hh"
#include "time_format.hh"
#include "time_zone.hh"
#include "language.hh"
#include "translation.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

using namespace murmel;
using murmel::testing_support::Language;
using murmel::testing_support::TimeZone;

namespace {

constexpr double DAY = 86400;
// Thursday 5 June 2025, 12:00 in Berlin.
constexpr double NOW = 1749117600;

struct Texts {
    const char* german;
    const char* english;
};

class GermanTexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        Language german{"de_DE.UTF-8"};
        // Without the catalogue or the locale every case below would fail
        // the same way: say so once.
        ASSERT_STREQ(_("Today"), "Heute") << "no German catalogue under MURMEL_GUI_LOCALEDIR, or no de_DE.UTF-8 "
                                             "under LOCPATH";
    }

    // `text` made once in German and once in the C locale.
    template<typename Make>
    static void expect_texts(const Texts& expected, Make make)
    {
        {
            Language german{"de_DE.UTF-8"};
            EXPECT_EQ(make(), expected.german);
        }
        {
            Language c{"C.UTF-8"};
            EXPECT_EQ(make(), expected.english);
        }
    }

    TimeZone berlin_{"Europe/Berlin"};
};

TEST_F(GermanTexts, DayHeadersFollowGermanConventions)
{
    struct Case {
        double timestamp;
        Texts label;
    };
    const Case cases[] = {
        {NOW - 60, {"Heute", "Today"}},
        {NOW - DAY, {"Gestern", "Yesterday"}},
        {NOW - 2 * DAY, {"Dienstag, 3. Juni", "Tuesday 3 June"}},
        {1746093600, {"Donnerstag, 1. Mai", "Thursday 1 May"}},
        // The day the clocks went forward, and a New Year's night that is
        // still the old year in UTC.
        {1743328800, {"Sonntag, 30. März", "Sunday 30 March"}},
        {1735687800, {"Mittwoch, 1. Januar", "Wednesday 1 January"}},
        {-1e18, {"Unbekanntes Datum", "Unknown date"}},
    };
    const DayStarts starts = day_starts(NOW);
    for (const Case& each : cases) {
        SCOPED_TRACE(each.label.english);
        expect_texts(each.label, [&] { return day_label(each.timestamp, starts); });
        // The History groups by day spans: the same header.
        expect_texts(each.label, [&] { return day_span(each.timestamp, starts).label; });
    }
}

TEST_F(GermanTexts, DurationsUseTheDecimalCommaAndGermanUnits)
{
    struct Case {
        double seconds;
        Texts duration;
        Texts ago;
    };
    const Case cases[] = {
        {0, {"0,0 s", "0.0s"}, {"vor 0,0 s", "0.0s ago"}},
        {3.25, {"3,2 s", "3.2s"}, {"vor 3,2 s", "3.2s ago"}},
        {9.96, {"10,0 s", "10.0s"}, {"vor 10,0 s", "10.0s ago"}},
        {42.9, {"42 s", "42s"}, {"vor 42 s", "42s ago"}},
        {125, {"2 min 5 s", "2m 5s"}, {"vor 2 min 5 s", "2m 5s ago"}},
        {86400, {"24 h 0 min", "24h 0m"}, {"vor 24 h 0 min", "24h 0m ago"}},
        {-1, {"—", "—"}, {"nie", "never"}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.seconds);
        expect_texts(each.duration, [&] { return format_duration(each.seconds); });
        expect_texts(each.ago, [&] { return format_ago(each.seconds); });
    }
    // The speed chart's ticks.
    const std::pair<double, Texts> ticks[] = {
        {0, {"0 s", "0s"}}, {0.25, {"0,25 s", "0.25s"}}, {6.8, {"6,8 s", "6.8s"}}, {12, {"12 s", "12s"}}};
    for (const auto& [seconds, label] : ticks)
        expect_texts(label, [&] { return tick_label(seconds); });
    // A speed ratio on the Overview.

    expect_texts({"vor 2 min 5 s · 0,25× Echtzeit", "2m 5s ago · 0.25× real time"},
                 [] { return last_dictation_meta(NOW - 125, 0.5, 2.0, NOW).value_or(""); });
}

TEST_F(GermanTexts, CountsTakeGermanPluralForms)
{
    struct Case {
        std::size_t count;
        Texts export_title;
        Texts exported;
        Texts words;
    };
    const Case cases[] = {
        {1, {"1 Diktat exportieren", "Export 1 dictation"}, {"1 Diktat exportiert", "Exported 1 dictation"},
         {"12:00:00 · — · 1 Wort", "12:00:00 · — · 1 word"}},
        {2, {"2 Diktate exportieren", "Export 2 dictations"}, {"2 Diktate exportiert", "Exported 2 dictations"},
         {"12:00:00 · — · 2 Wörter", "12:00:00 · — · 2 words"}},
        {5, {"5 Diktate exportieren", "Export 5 dictations"}, {"5 Diktate exportiert", "Exported 5 dictations"},
         {"12:00:00 · — · 5 Wörter", "12:00:00 · — · 5 words"}},
        {21, {"21 Diktate exportieren", "Export 21 dictations"}, {"21 Diktate exportiert", "Exported 21 dictations"},
         {"12:00:00 · — · 21 Wörter", "12:00:00 · — · 21 words"}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.count);
        expect_texts(each.export_title, [&] { return export_dialog_title(each.count, true); });
        expect_texts(each.exported, [&] { return exported_text(each.count); });
        std::string text;
        for (std::size_t word = 0; word < each.count; ++word)
            text += "wort ";
        expect_texts(each.words, [&] { return dictation_details(DictationEntry{.timestamp = NOW, .text = text}); });
    }
    expect_texts({"Alle 21 Diktate exportieren", "Export all 21 dictations"},
                 [] { return export_dialog_title(21, false); });
}

// Every count the window shows, grouped as the user's language groups it;
// the C locale, which groups nothing, as English.
TEST_F(GermanTexts, CountsAreGroupedInTheLocalesForm)
{
    struct Case {
        std::uint64_t count;
        Texts grouped;
    };
    const Case cases[] = {
        {0, {"0", "0"}},
        {999, {"999", "999"}},
        {1000, {"1.000", "1,000"}},
        {3412, {"3.412", "3,412"}},
        {1'234'567, {"1.234.567", "1,234,567"}},
        {18'446'744'073'709'551'615u, {"18.446.744.073.709.551.615", "18,446,744,073,709,551,615"}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.count);
        expect_texts(each.grouped, [&] { return format_count(each.count); });
    }
    {
        Language french{"fr_FR.UTF-8"};
        // The separator is U+202F, three bytes: it must come out whole.
        EXPECT_EQ(format_count(3412), "3\u202F412");
        EXPECT_EQ(format_count(1'234'567), "1\u202F234\u202F567");
    }
    {
        Language indian_english{"en_IN.UTF-8"};
        EXPECT_EQ(format_count(1'234'567), "12,34,567");
        EXPECT_EQ(format_count(999), "999");
    }
    expect_texts({"Alle 3.412 Diktate exportieren", "Export all 3,412 dictations"},
                 [] { return export_dialog_title(3412, false); });
    expect_texts({"100.000 Diktate exportiert", "Exported 100,000 dictations"}, [] { return exported_text(100'000); });
    std::string many_words;
    for (int word = 0; word < 1200; ++word)
        many_words += "wort ";
    expect_texts({"12:00:00 · — · 1.200 Wörter", "12:00:00 · — · 1,200 words"},
                 [&] { return dictation_details(DictationEntry{.timestamp = NOW, .text = many_words}); });
}

// In a file, every day is its full date with the year.
TEST_F(GermanTexts, FullDatesCarryTheYear)
{
    const std::pair<double, Texts> cases[] = {
        {NOW, {"Donnerstag, 5. Juni 2025", "Thursday 5 June 2025"}},
        {1735687800, {"Mittwoch, 1. Januar 2025", "Wednesday 1 January 2025"}},
        {-1e18, {"Unbekanntes Datum", "Unknown date"}},
    };
    for (const auto& [timestamp, date] : cases) {
        SCOPED_TRACE(date.english);
        expect_texts(date, [&] { return full_date(timestamp); });
    }
    expect_texts({"# Donnerstag, 5. Juni 2025\n", "# Thursday 5 June 2025\n"}, [] {
        const std::string markdown = export_text({{.timestamp = NOW, .text = "Hallo"}}, ExportFormat::markdown);
        return markdown.substr(0, markdown.find('\n') + 1);
    });
}

// A translation whose placeholders do not fit shows the English text
// rather than throwing out of a signal handler.
// The link's own words for a failed call, inside a translated toast; the
// service's and the bus's own texts stay as they were sent.
TEST_F(GermanTexts, FailedCallsAreToldInTheUsersLanguage)
{
    using namespace std::chrono_literals;
    expect_texts({"keine Antwort innerhalb von 25 s, Zeitüberschreitung", "no reply within 25 s, timed out"},
                 [] { return timed_out_description(25s); });
    expect_texts({"keine Antwort", "no reply"},
                 [] { return read_reply("GetStatus", nullptr, nullptr, 25s, "(a{sv})").failure.description; });
    RefPtr<GDBusMessage> call = take_ref(g_dbus_message_new_method_call("org.murmel.Service1", "/org/murmel/Service1",
                                                                        "org.murmel.Service1", "GetStatus"));
    g_dbus_message_set_serial(call.get(), 1);
    RefPtr<GDBusMessage> bare = take_ref(g_dbus_message_new_method_error_literal(call.get(), "org.murmel.Error.Busy", ""));
    g_dbus_message_set_body(bare.get(), nullptr);
    expect_texts({"org.murmel.Error.Busy: keine Einzelheiten", "org.murmel.Error.Busy: no details"},
                 [&] { return read_reply("GetStatus", bare.get(), nullptr, 25s, "(a{sv})").failure.description; });
    RefPtr<GDBusMessage> told = take_ref(
        g_dbus_message_new_method_error_literal(call.get(), "org.murmel.Error.Busy", "model is loading"));
    expect_texts({"org.murmel.Error.Busy: model is loading", "org.murmel.Error.Busy: model is loading"},
                 [&] { return read_reply("GetStatus", told.get(), nullptr, 25s, "(a{sv})").failure.description; });
}

TEST(TranslatedFormat, FallsBackToEnglishOnAMalformedTranslation)
{
    EXPECT_EQ(translation_detail::format_or_english("{} {", "{} dictations", 3), "3 dictations");
    EXPECT_EQ(translation_detail::format_or_english("{2}", "{} dictations", 3), "3 dictations");
}

}  // namespace
