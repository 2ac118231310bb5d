/*
 * Tests the process-wide translator: the pass-through default, an installed dictionary, the
 * software locale lookup and swapping translators while other threads read. The Dictionary class
 * stands in for a real catalogue, and tests that install a translator hold a RestoreTranslator so
 * the next test starts from the pass-through one. The last two tests cover waiting on several
 * events and a debug trace that prints nothing.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/core_interfaces.h"
#include "base/exception.h"
#include "base/international.h"

using namespace orvid::base;

namespace {

// A translator that knows one word and formats through the pass-through rules.
class Dictionary : public ITranslator {
public:
    explicit Dictionary(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
    std::string Getlocal_path() override { return "/tmp/tr"; }
    std::shared_ptr<ILocale> Getsoftware_locale() override { return nullptr; }
    // Needs an exact match and rewrites src in place; on a miss src stays as it was.
    bool have_translation(std::string& src) override {
        if (src != from_) return false;
        src = to_;
        return true;
    }
    // The lookup has to come before formatting: once "Files: %d" has become "Files: 4" it no
    // longer matches the dictionary key. Formatting runs on a miss too, and the result reports
    // just whether a translation was found.
    bool have_formated_translation(std::string& src, std::span<const TVarRec> params) override {
        bool found = have_translation(src);
        Tbypass_translator().have_formated_translation(src, params);
        return found;
    }

private:
    std::string from_, to_;
};

// Puts the pass-through translator back whatever a test installed.
struct RestoreTranslator {
    // Being a destructor, this also runs when a test leaves early through a failed ASSERT or an
    // exception.
    ~RestoreTranslator() { set_translator(new_bypass_translator()); }
};

}  // namespace

TEST(Translator, PassThroughTranslatesNothingAndFormats) {
    RestoreTranslator restore;
    set_translator(new_bypass_translator());
    struct Case { const char* fmt; TVarRecArray args; const char* out; const char* why; };
    // A format that does not fit its arguments does not throw here. The caller gets the error
    // marker followed by the untouched format text.
    const Case cases[] = {
        {"Speed: %d", {3}, "Speed: 3", "one %d replaced"},
        {"%d %s", {1}, "***Format ERROR*** %d %s", "missing argument: marker, one blank, the raw format"},
        {"%s", {7}, "***Format ERROR*** %s", "mistyped argument"},
        {"no specifier", {}, "no specifier", "plain text comes back"},
        {"%02d:%03d", {5, 7}, "05:007", "the widths the system uses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(translate_fmt(c.fmt, c.args), c.out);
    }
    EXPECT_EQ(translate("Cancel"), "Cancel");
    EXPECT_EQ(get_translation_local_path(), "");
    EXPECT_EQ(get_translator()->Getlocal_path(), "");
}

TEST(Translator, InstalledTranslatorAnswers) {
    RestoreTranslator restore;
    set_translator(std::make_shared<Dictionary>("Files: %d", "Fichiers : %d"));
    EXPECT_EQ(translate_fmt("Files: %d", {4}), "Fichiers : 4");
    // Without arguments the translated text keeps its %d, since translate does no formatting.
    EXPECT_EQ(translate("Files: %d"), "Fichiers : %d");
    EXPECT_EQ(translate("other"), "other");
    EXPECT_THROW(set_translator(nullptr), EAssertionFailed);
    EXPECT_EQ(translate("Files: %d"), "Fichiers : %d") << "a refused empty translator changes nothing";
}

namespace {
std::atomic<int> g_locale_calls{0};
// Counts its calls so the test can tell a fresh lookup from a cached locale.
std::shared_ptr<ILocale> fake_locale() {
    ++g_locale_calls;
    // Any non-null pointer serves: the translator only hands it on.
    static int marker;
    // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing, so
    // no deleter ever runs on the static int. The result must not be dereferenced, because no
    // ILocale object lives there.
    return std::shared_ptr<ILocale>(std::shared_ptr<int>(), reinterpret_cast<ILocale*>(&marker));
}
}  // namespace

TEST(Translator, SoftwareLocaleIsLateBound) {
    RestoreTranslator restore;
    set_translator(new_bypass_translator());
    std::shared_ptr<ILocale> loc;
    register_software_locale_provider(nullptr);
    EXPECT_FALSE(get_software_locale(loc));
    EXPECT_EQ(loc, nullptr) << "no catalogue registered yet";

    register_software_locale_provider(&fake_locale);
    // Comparing with a starting count keeps the check independent of calls made earlier in the
    // process.
    int before = g_locale_calls;
    EXPECT_FALSE(get_software_locale(loc)) << "the pass-through translator is not a translation";
    EXPECT_NE(loc, nullptr);
    get_software_locale(loc);
    EXPECT_EQ(g_locale_calls, before + 2) << "looked up again on every call";

    set_translator(std::make_shared<Dictionary>("a", "b"));
    // The result says whether a real translator is installed, not whether a locale was found: here
    // it is true with a null locale, above it was false with a non-null one. The registered
    // fake_locale is not used as a substitute.
    EXPECT_TRUE(get_software_locale(loc));
    EXPECT_EQ(loc, nullptr) << "the installed translator's own locale";
    // The catalogue's provider, as the program registers it: later tests of
    // this process use it.
    register_software_locale_provider(&bypass_software_locale);
}

// Readers translate on many threads while the translator is swapped: every
// answer must come from one whole translator, and nothing may be used after it
// is freed (run under ThreadSanitizer and AddressSanitizer).
TEST(Translator, SwapWhileTranslatingIsSafe) {
    RestoreTranslator restore;
    // These two live through the whole test, while the loop below also installs short-lived ones.
    std::array<std::shared_ptr<ITranslator>, 2> choices = {
        std::make_shared<Dictionary>("Stop", "Arret"), std::make_shared<Dictionary>("Stop", "Halt")};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                std::string s = translate("Stop");
                std::string f = translate_fmt("%s %d", {"x", 1});
                // "Stop" is a valid answer because a reader may run before the first swap. The
                // format "%s %d" is no dictionary word, so its result must be "x 1" whichever
                // translator answers.
                if ((s != "Arret" && s != "Halt" && s != "Stop") || f != "x 1") ++bad;
                ++reads;
            }
        });
    }
    // Bounds the loop if the readers get too little processor time; the read count check at the
    // end then reports the shortfall.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int swaps = 0;
    // Fresh translators each round, so a stale reference would touch freed memory.
    while ((swaps < 2000 || reads.load() < 2000) && std::chrono::steady_clock::now() < deadline) {
        // The test keeps no reference to this translator and replaces it on the next line, so it
        // may be released while a reader is still inside it.
        set_translator(std::make_shared<Dictionary>("Stop", swaps % 2 ? "Arret" : "Halt"));
        set_translator(choices[static_cast<size_t>(swaps % 2)]);
        ++swaps;
    }
    // Must come before the joins, since the readers loop until they see it.
    done = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(reads.load(), 2000);
}

TEST(Events, WaitForMultiple) {
    TEvent a, b, c;
    std::array<TEvent*, 3> all = {&a, &b, &c};
    // Starts non-null so that the check after the timeout proves the call cleared it.
    TEvent* sig = &a;
    EXPECT_EQ(wait_for_multiple(all, 20, false, sig), TWaitResult::wrTimeout);
    EXPECT_EQ(sig, nullptr);

    // The thread may set b before or after the wait begins. Either order works because a default
    // event stays signaled.
    std::thread setter([&] { b.SetEvent(); });
    EXPECT_EQ(wait_for_multiple(all, 0xFFFFFFFFu, false, sig), TWaitResult::wrSignaled);
    EXPECT_EQ(sig, &b);
    setter.join();

    EXPECT_EQ(wait_for_multiple(all, 10, true, sig), TWaitResult::wrTimeout) << "wait_all needs every event";
    a.SetEvent();
    c.SetEvent();
    // Nobody sets b again: it is still signaled from the earlier wait, so adding a and c completes
    // the set.
    EXPECT_EQ(wait_for_multiple(all, 10, true, sig), TWaitResult::wrSignaled);

    // Auto-reset and signaled from the start, so the first wait succeeds without any SetEvent
    // call.
    TEvent once(false, true);
    EXPECT_EQ(once.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_EQ(once.WaitFor(0), TWaitResult::wrTimeout) << "an auto-reset event is consumed by its wait";
}

TEST(Translator, DebugTraceIsSilent) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The format has two specifiers and one argument, so a mismatch must stay silent as well.
    debug_trace("Load translation %s - %s", {"a"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
