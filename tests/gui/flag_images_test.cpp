// The flag pictures of the locale catalogue's flag ids, from the country
// flags that scripts/setup.sh installs (Debian's iso-flags-svg).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/international.h"
#include "gui/flag_images.h"
#include "offscreen_app.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::gui;

// Each id goes through index_of and then icon, so the test also fixes the contract between them:
// an id without a picture gives a negative index, and icon must take that index and return a null
// icon.
TEST(FlagImages, FlagIdsFindThePackagesPicturesOrNone) {
    test::offscreen_app();
    ASSERT_TRUE(std::filesystem::is_directory(kSystemFlagsFolder)) << "scripts/setup.sh installs iso-flags-svg";
    TFlagsImageList flags;
    struct Case {
        const char* id;
        bool image;
        const char* why;
    };
    const Case cases[] = {
        {"fr", true, "a country code"},
        {"US", true, "in any letter case"},
        {"basque", true, "a region of the catalogue with a flag of the package"},
        {"un", true, "the catalogue's fallback country"},
        {"punjab", false, "a region without a flag"},
        {"xx", false, "a code the package lacks"},
        {"", false, "no id"},
        {"../fr", false, "never a path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const int i = flags.index_of(c.id);
        EXPECT_EQ(i >= 0, c.image);
        EXPECT_EQ(flags.icon(i).isNull(), !c.image);
        if (c.image) {
            // Drawing at 24 by 18 checks more than the isNull test above, since an icon can be
            // non-null and still give no pixels.
            EXPECT_FALSE(flags.icon(i).pixmap(QSize(24, 18)).isNull()) << "drawn";
        }
    }
    // The list is keyed without regard to case and keeps the lower-case spelling, so "US" and "us"
    // must not become two entries.
    EXPECT_EQ(flags.index_of("fr"), flags.index_of("FR")) << "one image per flag";
    EXPECT_EQ(flags.name(flags.index_of("fr")), "fr");

    // The catalogue's own ids reach a picture.
    base::ILocalePtr de;
    // This stops the test on a failed lookup, because de is dereferenced on the next line.
    ASSERT_TRUE(base::get_international()->find_lang("de-DE", de));
    EXPECT_GE(flags.index_of(de->Getlang_flag_id()), 0) << de->Getlang_flag_id();
}

TEST(FlagImages, WithoutThePackageThereAreNoFlags) {
    test::offscreen_app();
    test::TempDir empty;
    TFlagsImageList flags(empty.file("missing"));
    EXPECT_EQ(flags.index_of("fr"), -1);
    EXPECT_TRUE(flags.icon(flags.index_of("fr")).isNull());
    // A file that is no picture is no flag either.
    test::write_file(empty.file("fr.svg"), "not a picture");
    // The list first pointed at a missing subfolder. It now gets the folder that does hold an
    // fr.svg, so the -1 below comes from the unreadable content and not from an absent file, and
    // count shows that the rejected file left no entry.
    flags.set_folder(empty.str());
    EXPECT_EQ(flags.index_of("fr"), -1);
    EXPECT_EQ(flags.count(), 0);
}
