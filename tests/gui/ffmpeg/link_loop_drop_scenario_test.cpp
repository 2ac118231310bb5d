// Drops the system cannot follow, through the program as main wires it,
// offscreen, in private XDG folders, with Debian's ffmpeg: a loop of two
// folder links (a file through it, and the link itself), chains of 45 and 46
// links to a real video (the dropped name the first link of the chain, a
// file reached through a chain of folder links, a folder reached through
// one). Each is refused with its reason in the bubble at the Add button,
// and no row comes.
#include <gtest/gtest.h>

#include <QTest>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/ffmpeg/conversion_task_test.h"
#include "gui/drop_paths.h"
#include "gui/ffmpeg/program_in_process.h"
#include "gui/ffmpeg/scenario_names.h"
#include "gui/hint_bubble.h"
#include "gui/main_window.h"
#include "gui/splash_form.h"

using namespace orvid;
using namespace orvid::gui;

namespace {

// What the bubble at the Add button shows ("" while none is up).
std::string bubble_text() {
    auto* splash = qobject_cast<TSplashForm*>(app_forms().get(EAppForm::splash));
    THintBubble* bubble = splash ? splash->PopupBubble() : nullptr;
    return bubble && bubble->isVisible() ? bubble->text().toStdString() : std::string();
}

}  // namespace

TEST(LinkLoopDropScenario, APathThroughALoopOrTooManyLinksIsRefusedWithItsReason) {
    orvid::test::InProcessHome home;
    const std::string media = home.file("media");
    sfs::create_directories(media + "/real");
    eng::test::make(
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:d=1", "-c:v", "mpeg4", media + "/real/clip.mkv"});
    sfs::create_directory_symlink(media + "/ring_b", media + "/ring_a");
    sfs::create_directory_symlink(media + "/ring_a", media + "/ring_b");
    // chainN_1.mkv -> ... -> chainN_N.mkv -> real/clip.mkv, and the same of
    // folder links to real.
    for (const int links : {45, 46}) {
        std::string file = media + "/real/clip.mkv", folder = media + "/real";
        for (int i = links; i >= 1; --i) {
            const std::string n = std::to_string(links) + "_" + std::to_string(i);
            sfs::create_symlink(file, media + "/chain" + n + ".mkv");
            sfs::create_directory_symlink(folder, media + "/dchain" + n);
            file = media + "/chain" + n + ".mkv";
            folder = media + "/dchain" + n;
        }
    }

    orvid::test::InProcessProgram program("{7D1E5A2C-6B94-4F38-9C07-E2A5B8D1F364}");
    ASSERT_TRUE(program.start());
    std::vector<std::string> told;
    QObject::connect(program.main_form, &Tvexa_mainform::nothingAdded,
                     [&](const QString& why) { told.push_back(why.toStdString()); });

    const std::string eloop = "\" cannot be read: Too many levels of symbolic links";
    const std::pair<std::string, std::string> cases[] = {
        // dropped, the refusal
        {"ring_a/clip.mkv", "The source \"clip.mkv" + eloop},
        {"ring_a", "The source \"ring_a" + eloop},
        {"chain45_1.mkv", "The source \"chain45_1.mkv" + eloop},
        {"chain46_1.mkv", "The source \"chain46_1.mkv" + eloop},
        {"dchain45_1/clip.mkv", "The source \"clip.mkv" + eloop},
        {"dchain46_1", "The source \"dchain46_1" + eloop},
    };
    for (const auto& [dropped, why] : cases) {
        SCOPED_TRACE(dropped);
        told.clear();
        ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {media + "/" + dropped}));
        program.main_form->wait_workers();
        ASSERT_TRUE(wait_gui([&] { return !told.empty(); }, 30)) << "nothing said";
        EXPECT_EQ(told, std::vector<std::string>{why});
        EXPECT_TRUE(wait_gui([&] { return bubble_text() == why; }, 10)) << bubble_text();
        EXPECT_TRUE(program.repo->tasks().empty());
        EXPECT_EQ(program.main_form->LbConvert()->count(), 0);
    }
    program.stop();
}
