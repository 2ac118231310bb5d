// src/gui/gui_message_processor.h
#pragma once
#include <atomic>
#include <memory>

#include "proc/generic_wait.h"

// The Qt side of the GUI-friendly waits: a message processor that handles the
// GUI thread's pending events, sleeps until one arrives (bounded, and ended at
// once by wake() from any thread), and knows when the application is being
// terminated; and the hooks through which the lower layers reach it.
namespace orvid::gui {

class TGuiMessageProcessor : public base::IGuiMessageProcessor, public proc::IGuiMessageProcessorWake {
public:
    TGuiMessageProcessor();
    // Handles the events pending on the calling thread; false when none was
    // pending or there is no application object.
    bool HandleMessage() override;
    // Blocks until an event arrives (nothing without an application object).
    void WaitMessage() override;
    // True once the application has received its quit request or is closing down.
    bool is_terminated() override;
    void WaitMessageFor(uint32_t timeout_ms) override;
    void wake() override;
};

std::shared_ptr<base::IGuiMessageProcessor> new_gui_message_processor();

// Registers the processor factory and the main-thread invoker with the
// process layer and starts watching for the application's quit request. Call
// on the GUI thread once the application object exists; safe to call again.
void install_gui_wait_support();

// True once the application object has received a quit request.
bool gui_quit_requested();

}  // namespace orvid::gui
