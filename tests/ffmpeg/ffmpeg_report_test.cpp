// ffmpeg's report: the note added to a report that ffmpeg could not write
// whole, and the reason the task's log gives for it.
#include "ffmpeg/ffmpeg_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/core_interfaces.h"
#include "support/temp_dir.h"

using namespace orvid;
using orvid::test::read_file;
using orvid::test::TempDir;
using orvid::test::write_file;
namespace fsys = std::filesystem;

namespace {

const std::string kNote = "\n[Orvid] The report is cut off here: ffmpeg could not write all of it.\n";
const std::string kLast = "[out#0/mp3 @ 0x55] video:0KiB audio:16KiB subtitle:0KiB other streams:0KiB";

// Translates the reason, as a language other than English would.
class ReasonTranslated : public base::Tbypass_translator {
public:
    bool have_translation(std::string& src) override {
        if (src != "ffmpeg could not write all of it") return false;
        src = "ffmpeg n'a pas pu tout ecrire";
        return true;
    }
};

struct Translator {
    explicit Translator(std::shared_ptr<base::ITranslator> t) { base::set_translator(std::move(t)); }
    ~Translator() { base::set_translator(base::new_bypass_translator()); }
};

}  // namespace

TEST(CutOffReport, WholeReportsAreLeftAsTheyAre) {
    TempDir dir;
    const std::string report = dir.file("conv_1.log");
    const std::string padding(100000, 'x');
    const struct Case {
        const char* why;
        std::string text;
        std::string last;
    } cases[] = {
        {"the last message at the end", "ffmpeg started\n" + kLast + "\n", kLast},
        {"compared without the blanks around it", padding + "\n" + kLast + "\n", "\r\n  " + kLast + " \n"},
        {"no last message to compare", "ffmpeg started\n", " \r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        write_file(report, c.text);
        EXPECT_EQ(ffmpeg::note_cut_off_report(report, c.last), "");
        EXPECT_EQ(read_file(report), c.text);
    }
    // No report, or a folder where it should be: nothing said, nothing made.
    EXPECT_EQ(ffmpeg::note_cut_off_report(dir.file("missing.log"), kLast), "");
    EXPECT_FALSE(fsys::exists(dir.file("missing.log")));
    fsys::create_directory(dir.file("folder.log"));
    EXPECT_EQ(ffmpeg::note_cut_off_report(dir.file("folder.log"), kLast), "");
    EXPECT_EQ(ffmpeg::note_cut_off_report("", kLast), "");
}

TEST(CutOffReport, ACutReportGetsTheNoteAndATranslatedReason) {
    TempDir dir;
    const std::string report = dir.file("conv_1.log");
    const std::string tail(65536, 'y');
    const struct Case {
        const char* why;
        std::string text;
    } cases[] = {
        {"the report stops early", "ffmpeg started\n[info] frame=  10"},
        {"the message lies before the last 64 KiB", kLast + "\n" + tail},
        {"an empty report", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        write_file(report, c.text);
        EXPECT_EQ(ffmpeg::note_cut_off_report(report, kLast), "ffmpeg could not write all of it");
        EXPECT_EQ(read_file(report), c.text + kNote);
    }
    Translator fr(std::make_shared<ReasonTranslated>());
    write_file(report, "ffmpeg started\n");
    EXPECT_EQ(ffmpeg::note_cut_off_report(report, kLast), "ffmpeg n'a pas pu tout ecrire");
    EXPECT_EQ(read_file(report), "ffmpeg started\n" + kNote) << "the note in the report stays English";
}

// Reports that are no regular file: a device that refuses the writes gives
// the system's reason; a FIFO without a reader is never waited for.
TEST(CutOffReport, ReportsThatAreNoFile) {
    TempDir dir;
    fsys::create_symlink("/dev/full", dir.file("full.log"));
    EXPECT_EQ(ffmpeg::note_cut_off_report(dir.file("full.log"), kLast), "No space left on device");
    ASSERT_EQ(::mkfifo(dir.file("fifo.log").c_str(), 0600), 0);
    EXPECT_EQ(ffmpeg::note_cut_off_report(dir.file("fifo.log"), kLast), "ffmpeg could not write all of it");
}
