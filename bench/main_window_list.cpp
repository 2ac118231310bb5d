// layer: gui
// The conversion list with 500 tasks: the time to add their rows, the memory
// each row costs, and the time to draw a frame while scrolling; beside each,
// the same list made of plain text rows (the reference of what a list costs).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListWidget>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <malloc.h>
#include <vector>

#include "../tests/gui/fake_gui_task.h"
#include "gui/conversion_list_item.h"
#include "gui/main_window.h"
#include "gui/theme.h"

using namespace orvid;
using namespace orvid::gui;

namespace {

constexpr int kTasks = 500;

QApplication* app() {
    static QApplication* a = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "bench_main_window_list";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return a;
}

// Heap bytes in use (the allocator's count, so freed memory that stays in the
// process does not hide what the rows take).
long heap_bytes() {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<long>(mi.uordblks + mi.hblkhd);
}

std::vector<std::shared_ptr<test::FakeGuiTask>> make_tasks() {
    std::vector<std::shared_ptr<test::FakeGuiTask>> v;
    for (int i = 0; i < kTasks; ++i) {
        auto t = std::make_shared<test::FakeGuiTask>();
        t->id = std::to_string(i);
        t->settings.final_name = "clip number " + std::to_string(i);
        t->settings.final_ext = ".mp4";
        t->state = static_cast<engine::EconversionTaskState>(i % 13);
        v.push_back(t);
    }
    return v;
}

// A list inside a themed frame, as in the main window.
struct ListHost {
    QWidget frame;
    QListWidget* list;
    ListHost() {
        frame.setStyleSheet(Tvexa_mainform::form_style_sheet(false));
        list = new QListWidget(&frame);
        list->setUniformItemSizes(true);
        list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        list->setSpacing(2);
        list->setGeometry(0, 0, 1080, 500);
        frame.resize(1080, 500);
        frame.show();
    }
};

void add_rows(ListHost& host, const std::vector<std::shared_ptr<test::FakeGuiTask>>& tasks) {
    for (auto& t : tasks) {
        auto* item = new TVexaItem(t, nullptr);
        item->AddToListbox(host.list);
        item->DoTaskStateChanged();
        if (auto* tm = item->element_as<QTimer>("TimerUpdate")) tm->stop();  // no ticks while measuring
        // The window adds each row from a posted engine event, so events run
        // between two rows.
        QApplication::processEvents();
    }
}

void add_plain_rows(ListHost& host) {
    for (int i = 0; i < kTasks; ++i) {
        auto* it = new QListWidgetItem(QStringLiteral("clip number %1").arg(i), host.list);
        it->setSizeHint(QSize(800, TVexaItem::kItemHeight));
    }
}

void BM_AddRows(benchmark::State& state) {
    app();
    const bool plain = state.range(0) == 1;
    double bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tasks = make_tasks();
        auto host = std::make_unique<ListHost>();
        QApplication::processEvents();
        const long before = heap_bytes();
        state.ResumeTiming();
        if (plain)
            add_plain_rows(*host);
        else
            add_rows(*host, tasks);
        QApplication::processEvents();
        state.PauseTiming();
        bytes = double(heap_bytes() - before) / kTasks;
        host.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["bytes_per_task"] = bytes;
    state.SetLabel(plain ? "plain text rows (reference)" : "conversion rows");
}

void BM_ScrollFrames(benchmark::State& state) {
    app();
    const bool plain = state.range(0) == 1;
    auto tasks = make_tasks();
    ListHost host;
    if (plain)
        add_plain_rows(host);
    else
        add_rows(host, tasks);
    QApplication::processEvents();
    QScrollBar* bar = host.list->verticalScrollBar();
    std::vector<double> frames;
    int pos = 0;
    for (auto _ : state) {
        pos = (pos + 37) % std::max(1, bar->maximum());
        const auto t0 = std::chrono::steady_clock::now();
        bar->setValue(pos);
        host.list->viewport()->repaint();
        QApplication::processEvents();
        frames.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(frames.begin(), frames.end());
    if (!frames.empty()) {
        state.counters["frame_ms_median"] = frames[frames.size() / 2];
        state.counters["frame_ms_p99"] = frames[std::min(frames.size() - 1, frames.size() * 99 / 100)];
        state.counters["frame_ms_max"] = frames.back();
    }
    state.SetLabel(plain ? "plain text rows (reference)" : "conversion rows");
}

}  // namespace

BENCHMARK(BM_AddRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScrollFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(300);

BENCHMARK_MAIN();
