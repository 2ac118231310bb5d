// Text entries and line templates.
#include <gtest/gtest.h>

#include <atomic>

#include "base/highres_time.h"
#include "base/stream.h"
#include "base/var_rec_stream.h"
#include "log/log_module.h"
#include "log/binary_log.h"
#include "log/log_objects.h"

using namespace orvid;
using namespace orvid::log;

// Without arguments the text is kept as it is, so a bare percent sign survives. With arguments the
// format is filled in for text(), while format_string() still returns the raw template.
TEST(LogTextEntry, PlainAndFormattedText) {
    TLogTextFormatEntry e;
    e.store("100% done");
    EXPECT_EQ(e.text(), "100% done") << "no arguments: the percent sign stays";
    e.store("%d%% of %s", base::Args{50, "disk"});
    EXPECT_EQ(e.text(), "50% of disk");
    EXPECT_EQ(e.format_string(), "%d%% of %s");
}

// A conversion that does not fit its argument must not throw out of text(); the caller gets a
// report with the quoted format and a dump of the parameters. Just the head and the tail are
// compared, which leaves the wording of the exception between them open.
TEST(LogTextEntry, MismatchedFormatGivesADumpNotACrash) {
    TLogTextFormatEntry e;
    const base::TVarRec arg("abc");
    e.store("value \"%d\"", base::Args{arg});
    const std::string t = e.text();
    // The stored format holds two quotes of its own. Each is doubled and the whole is quoted
    // again, so it ends in three quotes in a row.
    const std::string head = "Log entry \"value \"\"%d\"\"\" led to exception ";
    ASSERT_EQ(t.substr(0, head.size()), head) << t;
    const std::string dump = "\nParam(s) dump (1)\n  " + base::varrec_to_text(arg) + "\n";
    // Checked first because the unsigned subtraction below would wrap around for a shorter text,
    // and substr throws on a start past the end.
    ASSERT_GE(t.size(), dump.size());
    EXPECT_EQ(t.substr(t.size() - dump.size()), dump) << t;
    e.store("%s and %s", base::Args{"one"});
    EXPECT_NE(e.text().find("Param(s) dump (1)"), std::string::npos) << "a missing argument too";
}

// The boolean is narrower than the mark: false is stored as cv_white_square, and cv_checkmark set
// directly still reads as false.
TEST(LogTextEntry, BooleanMarks) {
    TLogTextFormatEntry e;
    EXPECT_EQ(e.checked(), cv_nothing);
    e.set_bool(true);
    EXPECT_TRUE(e.get_bool());
    e.set_bool(false);
    EXPECT_FALSE(e.get_bool());
    EXPECT_EQ(e.checked(), cv_white_square);
    e.set_checked(cv_checkmark);
    EXPECT_FALSE(e.get_bool());
}

namespace {
// The values would expose a lossy encoding: 1LL << 40 does not fit 32 bits, -7 needs its sign, and
// U+1F600 needs a surrogate pair in UTF-16.
base::TVarRecArray sample_args() {
    return {base::TVarRec::integer(-7), base::TVarRec(true), base::TVarRec('Z'), base::TVarRec(2.5),
            base::TVarRec::text(base::VarKind::ShortString, "short"), base::TVarRec::pointer(0x1234),
            base::TVarRec::text(base::VarKind::PChar, "pc"), base::TVarRec::object(99), base::TVarRec(u'\u00e9'),
            base::TVarRec::text(base::VarKind::PWideChar, "wide \u00e9"),
            base::TVarRec::text(base::VarKind::AnsiString, "ansi"), base::TVarRec::currency(123456),
            base::TVarRec::text(base::VarKind::Variant, "var"), base::TVarRec::interface_ref(5),
            base::TVarRec::text(base::VarKind::WideString, "ws"), base::TVarRec::int64(1LL << 40),
            base::TVarRec("unicode \U0001F600")};
}
}  // namespace

TEST(LogTextEntry, JsonRoundTripKeepsEveryKind) {
    TLogTextFormatEntry e;
    auto args = sample_args();
    // One %d against seventeen arguments does no harm here, since the test compares format and
    // parameters and does not ask for the text.
    e.store("fmt %d", args);
    e.set_checked(cv_gear);
    json o;
    e.save_to_json(o, false);
    TLogTextFormatEntry back;
    back.load_from_json(o);
    EXPECT_EQ(back.format_string(), "fmt %d");
    EXPECT_EQ(back.checked(), cv_gear);
    ASSERT_EQ(back.params().size(), args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        SCOPED_TRACE(i);
        const auto k = args[i].kind;
        // Here the kind survives but the value does not: the samples 99 and 5 come back as 0. The
        // raw pointer 0x1234 gets no such exception and must compare equal.
        if (k == base::VarKind::Object || k == base::VarKind::Interface) {
            EXPECT_EQ(back.params()[i].i, 0) << "objects and interfaces come back as nil";
            EXPECT_EQ(back.params()[i].kind, k);
        } else {
            EXPECT_EQ(back.params()[i], args[i]);
        }
    }
    // An object without any keys has to load as defaults instead of throwing.
    TLogTextFormatEntry empty;
    empty.load_from_json(json::object());
    EXPECT_EQ(empty.format_string(), "");
    EXPECT_EQ(empty.checked(), cv_nothing);
    EXPECT_TRUE(empty.params().empty());
}

TEST(LogTextEntry, BinaryBodyRoundTrip) {
    TLogTextFormatEntry e;
    e.store("x %s", sample_args());
    e.set_checked(cv_eye);
    base::TMemoryStream s;
    // With false the stream receives the bare body, which is the form load_body reads.
    e.save_to_stream(s, false);
    s.seek(0, base::SeekOrigin::Begin);
    TLogTextFormatEntry back;
    back.load_body(s);
    EXPECT_EQ(back.format_string(), "x %s");
    EXPECT_EQ(back.checked(), cv_eye);
    // The whole array is compared, without the exception that the JSON test makes for objects and
    // interfaces.
    EXPECT_EQ(back.params(), e.params());
    // The loader must consume exactly what was written, or whatever follows the body in a stream
    // would be read from the wrong place.
    EXPECT_EQ(s.position(), s.size());
}

TEST(LogTextEntry, RecordIsTheLogFileRecordOfTheBareBody) {
    TLogTextFormatEntry e;
    e.store("x %d", Args{5});
    base::TMemoryStream bare, rec, body;
    set_log_record_writer(nullptr);
    e.save_to_stream(bare, false);
    e.save_to_stream(rec, true);
    rec.seek(0, base::SeekOrigin::Begin);
    TBinLogHeader h;
    // Splits the record into header and payload. The block id is derived from the class name, and
    // the payload must equal the bare save byte for byte.
    ASSERT_TRUE(binlog_read_record(h, rec, body));
    EXPECT_EQ(h.block_id, binlog_class_id_of("TLogTextFormatEntry"));
    EXPECT_EQ(body.bytes(), bare.bytes());
}

// ------------------------------------------------------------ templates
TEST(LogTemplate, TimeAndTypeFieldsHaveTheirWidths) {
    auto root = TLogRoot::Create();
    auto e = TLogEvent::CreateOrphan(LK_INFO);
    e->set_when(encode_date(2026, 1, 2) + encode_time(14, 3, 7, 250));
    root->item_add(e, true);
    // The second argument pads {type} to 12 characters, so Info gets eight blanks; the time has
    // the same width in both calls.
    EXPECT_EQ(e->preprocess("{time} {type}", true, "\n"), "14:03:07.250 Info        ");
    EXPECT_EQ(e->preprocess("{time} {type}", false, "\n"), "14:03:07.250 Info");
}

// Replacement is a single pass, so tags inside inserted text stay as they are. Names are
// case-sensitive, unknown tags remain, and {{type}} loses just its inner braces.
TEST(LogTemplate, TagsAreReplacedOnceAndLiterally) {
    auto e = TLogEvent::CreateOrphan(LK_WARNING);
    e->AddLogText("shows {type} literally");
    EXPECT_EQ(e->preprocess("{type}|{type}|{TYPE}|{nope}|{{type}}", false, "\n"),
              "Warning|Warning|{TYPE}|{nope}|{Warning}");
    EXPECT_EQ(e->preprocess("{text}", false, "\n"), "shows {type} literally");
    // Without a parent the index is -1 and the group is empty; no context was set either.
    EXPECT_EQ(e->preprocess("[{index}][{group}][{context}]", false, "\n"), "[-1][][]");
    EXPECT_EQ(e->preprocess("", true, "\n"), "");
    EXPECT_EQ(e->preprocess("{id}", false, "\n"), std::to_string(e->uid()));
}

// A tag met twice is computed once: with a clock that moves at every read,
// both places show the same value.
TEST(LogTemplate, ATagMetTwiceIsComputedOnce) {
    static std::atomic<int64_t> now{1'000'000 * base::kHRFrequency};
    struct SteppingClock {
        // Each read advances the clock by 7 ms, so computing the tag three times would print
        // different numbers. The destructor puts the previous source back even if an ASSERT leaves
        // the test early.
        base::TickSource previous = base::set_tick_source({[] { return now += 7 * base::kHRFrequency / 1000; }, nullptr});
        ~SteppingClock() { base::set_tick_source(previous); }
    } clock;
    auto e = TLogEvent::CreateOrphan(LK_INFO);
    e->chrono_start();
    const std::string out = e->preprocess("{chrono_milliseconds}|{chrono_milliseconds}|{chrono_milliseconds}", false, "\n");
    const size_t bar = out.find('|');
    ASSERT_NE(bar, std::string::npos) << out;
    const std::string first = out.substr(0, bar);
    EXPECT_EQ(out, first + "|" + first + "|" + first);
    EXPECT_NE(first, "0") << "the clock moved between the start and the reading";
}

TEST(LogTemplate, TextJoinsLinesWithTheSeparatorAndContextPrefix) {
    auto root = TLogRoot::Create();
    auto g = root->new_group("grp");
    ILogEventPtr le;
    auto ctx = std::make_shared<TLogContext>();
    ctx->set_prefix("[ctx] ");
    ASSERT_TRUE(g->AddLog(le, LK_INFO, "first", ctx, ""));
    le->AddLogText("second");
    // The context prefix goes before the first line and is not repeated on the following ones.
    EXPECT_EQ(le->preprocess("{text}", false, "\r\n"), "[ctx] first\r\nsecond");
    EXPECT_EQ(le->preprocess("{text_indent}", false, "|"), "[ctx] first|  second");
    // The event is the first child (0), has the group and the root above it (2), and had text
    // added twice (2).
    EXPECT_EQ(le->preprocess("{group}:{index}:{depth}:{add_count}", false, "\n"), "grp:0:2:2");
}
