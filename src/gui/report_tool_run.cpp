// src/gui/report_tool_run.cpp
#include "gui/report_tool_run.h"

#include <utility>

#include "update/deployment.h"

namespace orvid::gui {

namespace {

// Connects the log viewer's report button to the update module's starter. The factory creates and
// starts a starter, then returns a run that owns it. State reaches the viewer in two ways: pushed
// through the forwarding client, or pulled from the run, and both use the same mapping. A state
// outside the listed ones maps to failure.
EYuqReportStarterState to_view_state(update::EStarterState s) {
    switch (s) {
        case update::starter_state_ready: return EYuqReportStarterState::starter_state_ready;
        case update::starter_state_finding_local: return EYuqReportStarterState::starter_state_finding_local;
        case update::starter_state_querying_update: return EYuqReportStarterState::starter_state_querying_update;
        case update::starter_state_downloading_update:
            return EYuqReportStarterState::starter_state_downloading_update;
        case update::starter_state_running_binary: return EYuqReportStarterState::starter_state_running_binary;
        case update::starter_state_run_done: return EYuqReportStarterState::starter_state_run_done;
        case update::starter_state_failure: break;
    }
    return EYuqReportStarterState::starter_state_failure;
}

// The starter's client: only forwards state changes. It holds no reference
// to the run below, so the starter and the run do not keep each other.
class TStateForward final : public update::IYuqReportNotificationClient {
public:
    explicit TStateForward(std::function<void(EYuqReportStarterState)> on_state) : on_state_(std::move(on_state)) {}
    void progress_changed(std::shared_ptr<base::IprogressState>) override {}
    void progress_done(std::shared_ptr<base::IprogressState>) override {}
    void OnYuqReportStarterStateChange(std::shared_ptr<update::IYuqReportStarter>,
                                       update::EStarterState new_state) override {
        // An empty callback is allowed; the change is then dropped.
        if (on_state_) on_state_(to_view_state(new_state));
    }

private:
    std::function<void(EYuqReportStarterState)> on_state_;
};

class TReportToolRun final : public IYuqReportRun {
public:
    explicit TReportToolRun(std::shared_ptr<update::IYuqReportStarter> starter) : starter_(std::move(starter)) {}
    EYuqReportStarterState state() override { return to_view_state(starter_->state()); }
    // Fractions are cut off, so 10.9 done becomes 10. A failure overrides the starter's own code
    // with 6. The result is false only for code 0, yet done and total are filled in even then.
    bool get_progress_state(int64_t& done, int64_t& total, int& code) override {
        float d = 0, t = 0;
        bool failed = false;
        const uint8_t c = starter_->get_progress_state(d, t, failed);
        done = static_cast<int64_t>(d);
        total = static_cast<int64_t>(t);
        code = failed ? 6 : c;
        return code != 0;
    }

private:
    std::shared_ptr<update::IYuqReportStarter> starter_;
};

}  // namespace

TReportStarterFactory report_tool_starter_factory(update::TReportStarterOptions options) {
    // The options are captured by copy, so one factory can serve several runs, each with its own
    // starter.
    return [options](const std::vector<std::string>& args,
                     std::function<void(EYuqReportStarterState)> on_state) -> std::shared_ptr<IYuqReportRun> {
        // The tool's update server and the keys its answer is checked
        // against, as the deployment names them now.
        if (options.update_url.empty()) update::apply_deployment_file(nullptr);
        auto starter = update::create_report_starter(78, args, options);
        // No run is returned here, and on_state has not been called.
        if (!starter) return nullptr;
        // Registered before start() so that the first state changes are not missed; on_state can
        // therefore be called before the caller holds the run.
        starter->register_notification_client(std::make_shared<TStateForward>(std::move(on_state)));
        starter->Setmin_version("3");
        starter->start();
        return std::make_shared<TReportToolRun>(std::move(starter));
    };
}

}  // namespace orvid::gui
