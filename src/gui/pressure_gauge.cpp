// src/gui/pressure_gauge.cpp
#include "gui/pressure_gauge.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QStyle>
#include <algorithm>
#include <cmath>

#include "base/core_interfaces.h"
#include "base/tvalue.h"
#include "fs/system_info.h"
#include "gui/elided_label.h"
#include "gui/theme.h"
#include "settings/app_settings.h"

namespace orvid::gui {

namespace {

// A bar or the hand, as wide as `wanted` tells (its largest width when
// nothing tells), within its minimum and maximum widths.
template <typename Base>
class TGiving : public Base {
public:
    using Base::Base;
    std::function<int(const QWidget*)> wanted;
    QSize sizeHint() const override {
        const int w = wanted ? wanted(this) : this->maximumWidth();
        return {std::clamp(w, this->minimumWidth(), this->maximumWidth()), Base::sizeHint().height()};
    }
};

class TSystemPressureSampler : public IPressureSampler {
public:
    float cpu_load() override { return fs::cpu_load(last_); }
    uint32_t memory_load() override {
        fs::TMemoryStatusEx st;
        fs::get_memory_status(st);
        return st.memory_load;
    }

private:
    fs::TSystemTimes last_{};  // zero: the first call measures since boot
};

constexpr const char* kSetting = "convert_pressure_max";

}  // namespace

std::shared_ptr<IPressureSampler> new_system_pressure_sampler() { return std::make_shared<TSystemPressureSampler>(); }

TPressureGauge::TPressureGauge(QWidget* parent) : QWidget(parent) {
    setObjectName("LayoutPressure");
    auto* lay = new QHBoxLayout(this);
    lay->setContentsMargins(4, 2, 4, 2);
    lay->setSpacing(8);

    // In a narrow window the text is shortened, never drawn under the bars.
    label_ = new TElidedLabel(this);
    label_->setText(QString::fromStdString(base::translate("CPU and MEM")));
    label_->setObjectName("LBPressure");

    cpu_ = new TGiving<QProgressBar>(this);
    cpu_->setObjectName("CPUPressure");
    cpu_->setRange(0, 100);
    cpu_->setValue(0);
    cpu_->setTextVisible(false);
    // The bars and the hand give way too where the window is narrow for
    // them (a large window scale): narrower, never drawn over each other.
    cpu_->setFixedHeight(14);
    cpu_->setMinimumWidth(40);
    cpu_->setMaximumWidth(120);
    set_style_lookup(cpu_, "pressureCPUStyle");
    htrack_ = new QWidget(cpu_);
    htrack_->setObjectName("htrack");
    htrack_->setAttribute(Qt::WA_TransparentForMouseEvents);
    htrack_->setGeometry(0, 0, cpu_->width(), cpu_->height());
    indicator_ = new QWidget(htrack_);
    indicator_->setObjectName("hindicatorinst");
    set_style_lookup(indicator_, "hindicatorinst");
    indicator_->hide();

    mem_ = new TGiving<QProgressBar>(this);
    mem_->setObjectName("MemPressure");
    mem_->setRange(0, 100);
    mem_->setValue(0);
    mem_->setTextVisible(false);
    mem_->setFixedHeight(14);
    mem_->setMinimumWidth(40);
    mem_->setMaximumWidth(120);
    set_style_lookup(mem_, "PressureMEMStyle");

    tb_ = new TGiving<QSlider>(Qt::Horizontal, this);
    tb_->setObjectName("TBPressure");
    tb_->setRange(10, 100);  // the setting's limits
    tb_->setValue(90);
    tb_->setMinimumWidth(60);
    tb_->setMaximumWidth(140);
    tb_->setToolTip(QString::fromStdString(base::translate(
        "Move the hand to set the maximum pressure under which conversion task is allowed to start.")));
    set_style_lookup(tb_, "TBPressureStyle");
    tb_->setProperty("thumbLookup", "HandGreenLayout");

    // The text keeps its room before the bars and the hand keep theirs.
    const auto wanted = [this](const QWidget* bar) { return bar_width(bar); };
    static_cast<TGiving<QProgressBar>*>(cpu_)->wanted = wanted;
    static_cast<TGiving<QProgressBar>*>(mem_)->wanted = wanted;
    static_cast<TGiving<QSlider>*>(tb_)->wanted = wanted;
    lay->addWidget(label_, 1);
    lay->addWidget(cpu_);
    lay->addWidget(mem_);
    lay->addWidget(tb_);

    // Hidden until the first measurement.
    cpu_->hide();
    mem_->hide();
    tb_->hide();

    sampler_ = new_system_pressure_sampler();
    average_ = base::new_average_sampler();
    connect(tb_, &QSlider::valueChanged, this, &TPressureGauge::TBPressureChange);
    timer_.setInterval(kTimerMs);
    connect(&timer_, &QTimer::timeout, this, &TPressureGauge::CpuUsageTimerTimer);
    timer_.start();
}

TPressureGauge::~TPressureGauge() {
    settings::IAppSettingPtr setting;
    if (auto store = settings::get_app_settings(); store && store->setting_find(kSetting, setting) && setting)
        setting->Seton_value_changed(nullptr);
}

int TPressureGauge::bar_width(const QWidget* bar) const {
    // Where the whole text leaves too little room for them, the bars and the
    // hand share what it leaves, each down to its minimum width; only then
    // is the text shortened.
    int least = 0, most = 0;
    for (const QWidget* b : bars()) {
        least += b->minimumWidth();
        most += b->maximumWidth();
    }
    const QMargins m = layout()->contentsMargins();
    const int room = width() - m.left() - m.right() - 3 * layout()->spacing() - label_->sizeHint().width();
    if (room >= most) return bar->maximumWidth();
    if (room <= least) return bar->minimumWidth();
    return bar->minimumWidth() + (bar->maximumWidth() - bar->minimumWidth()) * (room - least) / (most - least);
}

QSize TPressureGauge::sizeHint() const {
    // The whole text beside the bars and the hand at their largest widths,
    // whatever width they take now.
    QSize s = QWidget::sizeHint();
    for (const QWidget* bar : bars())
        if (!bar->isHidden()) s.rwidth() += bar->maximumWidth() - bar->sizeHint().width();
    return s;
}

bool TPressureGauge::event(QEvent* e) {
    // The bars measure again where the gauge's width or the text's changed.
    if (e->type() == QEvent::LayoutRequest || e->type() == QEvent::Resize)
        for (QWidget* bar : bars())
            if (bar->isVisible() && bar->sizeHint().width() != bar->width()) bar->updateGeometry();
    return QWidget::event(e);
}

QString TPressureGauge::thumb_lookup() const { return tb_->property("thumbLookup").toString(); }

void TPressureGauge::CpuUsageTimerTimer() {
    cpu_->show();
    mem_->show();
    tb_->show();

    const float cpu = std::clamp(sampler_ ? sampler_->cpu_load() : 0.0f, 0.0f, 1.0f);
    average_->add_sample(cpu);

    // The instant load, a thin mark on the CPU bar.
    htrack_->setGeometry(0, 0, cpu_->width(), cpu_->height());
    const int usable = htrack_->width();
    const int ind_w = 6;
    int x = static_cast<int>(usable * cpu - ind_w / 2.0);
    x = std::clamp(x, 0, std::max(0, usable - ind_w));
    indicator_->setGeometry(x, 1, ind_w, std::max(1, htrack_->height() - 2));
    indicator_->show();
    indicator_->raise();

    double average = 0;
    const uint32_t n = average_->get_average(average);
    bool cpu_over = false;
    if (n >= kMinCpuSamples) {
        cpu_->setValue(static_cast<int>(std::lround(average * cpu_->maximum())));
        cpu_over = cpu_->value() > tb_->value();
    }
    const uint32_t mem = sampler_ ? std::min<uint32_t>(sampler_->memory_load(), 100) : 0;
    mem_->setValue(static_cast<int>(mem));
    label_->setText(QString::fromStdString(base::translate_fmt(
        "CPU : %.1f%% - Memory: %d%%. Convert if < %.1f%%",
        {double(cpu) * 100.0, int32_t(mem), double(tb_->value())})));

    blocked_ = cpu_over || static_cast<int>(mem) > tb_->value();
    if (block_sink_) block_sink_(blocked_);
    const char* look = blocked_ ? "HandRedLayout" : "HandGreenLayout";
    if (tb_->property("thumbLookup").toString() != QLatin1String(look)) {
        tb_->setProperty("thumbLookup", look);
        tb_->style()->unpolish(tb_);
        tb_->style()->polish(tb_);
        tb_->update();
    }
}

void TPressureGauge::TBPressureChange() {
    if (applying_setting_) return;
    if (auto store = settings::get_app_settings()) store->commit_value(kSetting, base::TValue::from(double(tb_->value())));
}

void TPressureGauge::set_threshold_from_setting(double v) {
    applying_setting_ = true;
    tb_->setValue(static_cast<int>(std::lround(v)));
    applying_setting_ = false;
}

void TPressureGauge::pull_settings() {
    auto store = settings::get_app_settings();
    if (!store) return;
    QPointer<TPressureGauge> self(this);
    store->pull_value(kSetting, [self](const base::TValue& v) {
        if (self) self->set_threshold_from_setting(v.as_float());
    });
}

void TPressureGauge::subscribe_setting() {
    auto store = settings::get_app_settings();
    settings::IAppSettingPtr setting;
    if (!store || !store->setting_find(kSetting, setting) || !setting) return;
    QPointer<TPressureGauge> self(this);
    setting->Seton_value_changed([self](const settings::IAppSettingPtr&, const base::TValue& value, bool&) {
        const double v = value.as_float();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self, v] {
                if (self) self->set_threshold_from_setting(v);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace orvid::gui
