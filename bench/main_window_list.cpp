// layer: gui
// The conversion list with 1,000 tasks: the time to add their rows (and the
// longest single addition, which is how long the window stops answering),
// the memory each row costs, and the time to draw a frame while scrolling.
// Three lists side by side in one run: the conversion rows as the window
// makes them (painted rows, a widget only for a row in use), the rows as they
// were made before (a full row widget for every task, put in with
// setItemWidget), and plain text rows (the reference of what a list costs).
// A list that did not get every row, or cannot scroll, stops the benchmark
// with an error.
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

constexpr int kTasks = 1000;

enum EKind { rows_now = 0, rows_before = 1, rows_plain = 2 };

const char* label(int kind) {
    switch (kind) {
        case rows_now: return "conversion rows";
        case rows_before: return "a widget per row (before)";
        default: return "plain text rows (reference)";
    }
}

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

// Adds the rows, running the events between two rows as the window does when
// each row comes from an engine event; the longest addition in ms.
double add_rows(ListHost& host, const std::vector<std::shared_ptr<test::FakeGuiTask>>& tasks, int kind) {
    double worst = 0;
    for (int i = 0; i < kTasks; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (kind == rows_plain) {
            auto* it = new QListWidgetItem(QStringLiteral("clip number %1").arg(i), host.list);
            it->setSizeHint(QSize(800, TVexaItem::kItemHeight));
        } else if (kind == rows_now) {
            auto* item = new TVexaItem(tasks[static_cast<size_t>(i)], nullptr);
            item->AddToListbox(host.list);
            item->DoTaskStateChanged();
            if (auto* tm = item->element_as<QTimer>("TimerUpdate")) tm->stop();  // no ticks while measuring
        } else {
            // As the rows were: every row its full widget in the list.
            auto* item = new TVexaItem(tasks[static_cast<size_t>(i)], nullptr, &host.frame);
            item->DoTaskStateChanged();
            if (auto* tm = item->element_as<QTimer>("TimerUpdate")) tm->stop();
            auto* it = new QListWidgetItem(host.list);
            it->setSizeHint(QSize(800, TVexaItem::kItemHeight));
            host.list->setItemWidget(it, item->ensure_widget());
        }
        QApplication::processEvents();
        worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return worst;
}

void BM_AddRows(benchmark::State& state) {
    app();
    const int kind = static_cast<int>(state.range(0));
    double bytes = 0, worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tasks = make_tasks();
        auto host = std::make_unique<ListHost>();
        QApplication::processEvents();
        const long before = heap_bytes();
        state.ResumeTiming();
        worst = std::max(worst, add_rows(*host, tasks, kind));
        QApplication::processEvents();
        state.PauseTiming();
        if (host->list->count() != kTasks) {
            state.SkipWithError("the list did not get every row");
            break;
        }
        bytes = double(heap_bytes() - before) / kTasks;
        host.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["bytes_per_task"] = bytes;
    state.counters["worst_add_ms"] = worst;
    state.SetLabel(label(kind));
}

void BM_ScrollFrames(benchmark::State& state) {
    app();
    const int kind = static_cast<int>(state.range(0));
    auto tasks = make_tasks();
    ListHost host;
    add_rows(host, tasks, kind);
    QApplication::processEvents();
    QScrollBar* bar = host.list->verticalScrollBar();
    if (host.list->count() != kTasks || bar->maximum() <= 0) {
        state.SkipWithError("the list did not get every row");
        return;
    }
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
    state.SetLabel(label(kind));
}

}  // namespace

BENCHMARK(BM_AddRows)->Arg(rows_now)->Arg(rows_before)->Arg(rows_plain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScrollFrames)
    ->Arg(rows_now)
    ->Arg(rows_before)
    ->Arg(rows_plain)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);

BENCHMARK_MAIN();
