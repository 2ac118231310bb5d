// Opening pages and files with the desktop's opener: the opener gets the
// target, and a control that cannot open anything tells the user why.
#include "gui/desktop_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "gui/about_form.h"
#include "gui/main_window.h"
#include "offscreen_app.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::gui;

namespace {

// PATH set to one folder for the test's length.
struct PathScope {
    std::string saved;
    explicit PathScope(const std::string& dir) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", dir.c_str(), 1);
    }
    ~PathScope() { ::setenv("PATH", saved.c_str(), 1); }
};

}  // namespace

TEST(DesktopOpen, OpenerGetsTheTargetOrTheUserHearsWhy) {
    test::offscreen_app();
    test::TempDir bin, files;
    const std::string target = files.file("clip.mp4");
    test::write_file(target, "x");
    QString why;
    {
        PathScope path(bin.str());  // no opener installed
        EXPECT_FALSE(desktop_opener_available());
        EXPECT_FALSE(desktop_open(target, false, nullptr, &why));
        EXPECT_TRUE(why.contains("\"xdg-open\" is not installed")) << why.toStdString();
        EXPECT_FALSE(desktop_open("", false, nullptr, &why));
        EXPECT_EQ(why, "No address is configured for this page.");
    }
    // An opener that records what it was given.
    test::write_file(bin.file("xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + files.file("opened") + ".part\"\n"
                                                 "mv \"" + files.file("opened") + ".part\" \"" + files.file("opened") + "\"\n");
    ::chmod(bin.file("xdg-open").c_str(), 0755);
    PathScope path(bin.str() + ":/usr/bin:/bin");
    EXPECT_TRUE(desktop_opener_available());
    EXPECT_TRUE(desktop_open(target, false, nullptr, &why));
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(files.file("opened")); }, 10000));
    EXPECT_EQ(test::read_file(files.file("opened")), target + "\n");
}

// Entries whose page is not configured cannot act: disabled, with the
// reason as their hint; the community button says so when none is set.
TEST(DesktopOpen, UnconfiguredPagesAreDisabledInTheMenus) {
    test::offscreen_app();
    for (const char* key : {"ORVID_GUIDE_URL", "ORVID_FORUM_URL", "ORVID_FACEBOOK_URL", "ORVID_TWITTER_URL",
                            "ORVID_YOUTUBE_URL", "ORVID_INSTAGRAM_URL"})
        ::unsetenv(key);
    ::setenv("ORVID_FORUM_URL", "https://forum.example.org/", 1);
    Tvexa_mainform form([] { return engine::Iffmpeg_conversion_repoPtr(); });
    auto* guide = form.PopupHelp()->findChild<QMenu*>("MenuNeedHelp");
    ASSERT_NE(guide, nullptr);
    QAction* guide_entry = nullptr;
    QAction* forum_entry = nullptr;
    for (QAction* a : guide->actions()) {
        if (a->objectName() == "MenuGuide") guide_entry = a;
        if (a->objectName() == "MenuForum") forum_entry = a;
    }
    ASSERT_TRUE(guide_entry && forum_entry);
    EXPECT_FALSE(guide_entry->isEnabled());
    EXPECT_EQ(guide_entry->toolTip(), "No address is configured for this page.");
    EXPECT_TRUE(forum_entry->isEnabled());
    for (QAction* a : form.PopupMenuCommunity()->actions()) EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
    auto* community = form.findChild<QPushButton*>("ButtonCommunity");
    ASSERT_NE(community, nullptr);
    EXPECT_FALSE(community->isEnabled());
    EXPECT_TRUE(community->toolTip().contains("no community page is configured"));
    ::unsetenv("ORVID_FORUM_URL");

    // The about window's button shows only with a page to open.
    const std::string saved = TAboutForm::open_source_url();
    TAboutForm::set_open_source_url("");
    TAboutForm about;
    about.show();
    EXPECT_FALSE(about.open_source_button()->isVisible());
    about.hide();
    TAboutForm::set_open_source_url(saved);
    about.show();
    EXPECT_TRUE(about.open_source_button()->isVisible());
}
