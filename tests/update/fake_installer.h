// A stand-in for the installer program: serves the installer's message
// channel, records every request and answers by a small script of settings.
#pragma once
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/remote_operation.h"
#include "proc/message_channel.h"
#include "update/installer_client.h"

namespace orvid::test {

struct FakeInstallerConfig {
    uint32_t major = 0, minor = 2;
    // 8 is the full blob. A smaller value cuts the version short and a larger one adds zero bytes,
    // to try the client on a blob of the wrong size.
    int version_blob_size = 8;
    bool foreign_header = false;          // replies carry another header
    // The response to each command that has no case of its own in handle().
    update::EOperation_result op_result = update::opres_pending;
    // Remote operation answered on opcode_getop: completed after this many polls.
    int polls_until_done = 0;
    uint32_t op_error = 0;
    std::string op_report = "installed";
    bool getop_refused = false;
};

// Set up by its config, which does not change afterwards. lock_ guards requests_, so a test may
// ask for the list while messages still come in.
class FakeInstaller {
public:
    explicit FakeInstaller(FakeInstallerConfig cfg) : cfg_(std::move(cfg)) {}

    // Starts serving `name`; false when the channel cannot be made.
    bool start(const std::string& name) {
        server_ = proc::new_pipe_server(name);
        // The callback holds a bare this, so the object has to outlive the serving. It is set
        // before start(), so that the first message already finds it.
        server_->set_OnMessageCallb([this](const std::shared_ptr<proc::IPipeServer>&, int32_t, int32_t,
                                           base::TBytes& io, bool& stop) { handle(io, stop); });
        return server_->start();
    }
    // Does nothing when start() was never called.
    void stop() {
        if (server_) server_->stop(5000);
    }
    std::vector<update::TInstallerMessage> requests() {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    std::shared_ptr<proc::IPipeServer> server() { return server_; }
    std::atomic<bool> shutdown_asked{false};

private:
    // io is the request on entry and the reply on return. A message that does not parse gets an
    // empty reply and is not recorded; all others are recorded before they are answered, shutdown
    // included.
    void handle(base::TBytes& io, bool& stop) {
        update::TInstallerMessage m;
        if (!update::parse_installer_message(io, m)) {
            io.clear();
            return;
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            requests_.push_back(m);
        }
        if (m.command == update::opcode_shutdown) {
            // Shutdown is answered with four raw bytes and not with a serialized message. The stop
            // flag stays as it was, so the owner has to watch shutdown_asked and call stop().
            io = {1, 0, 0, 0};
            shutdown_asked = true;
            return;
        }
        update::TInstallerMessage r;
        r.clear();
        r.command = m.command;
        r.response = update::opres_success;
        switch (m.command) {
            case update::opcode_getversion: {
                // Two little-endian 32-bit numbers, major first: version 0.2 gives 00 00 00 00 02
                // 00 00 00.
                base::TBytes b(8);
                for (int i = 0; i < 4; ++i) {
                    b[i] = uint8_t(cfg_.major >> (8 * i));
                    b[4 + i] = uint8_t(cfg_.minor >> (8 * i));
                }
                b.resize(static_cast<size_t>(cfg_.version_blob_size));
                r.blob = b;
                break;
            }
            case update::opcode_getvar:
                r.infos = "value of " + m.infos;
                break;
            case update::opcode_getop: {
                if (cfg_.getop_refused) {
                    r.response = update::opres_unknown_operation;
                    break;
                }
                fs::TRemoteOperation op(false, true);
                op.start_op(0, 100);
                // Counted before the comparison: with polls_until_done = 2, polls 1 and 2 report
                // 50 of 100 and the third is done; with 0 the first one is.
                int n = ++polls_;
                if (n > cfg_.polls_until_done) {
                    op.set_progress(100, 0, 100);
                    op.add_report(cfg_.op_report);
                    op.stop_op(cfg_.op_error);
                } else {
                    op.set_progress(50, 0, 100);
                }
                base::TMemoryStream ms;
                op.SaveToStream(ms);
                r.blob = ms.bytes();
                break;
            }
            case update::opcode_setvar:
            case update::opcode_action:
                break;
            default:
                r.response = cfg_.op_result;
                r.infos = "op-" + std::to_string(int(m.command));
        }
        // Comes last, so the reply is complete except for its header. The empty and the shutdown
        // replies return earlier and never carry it.
        if (cfg_.foreign_header) std::memcpy(r.HDR.data(), "NOTINSTM", 8);
        io = update::serialize_installer_message(r);
        (void)stop;
    }

    FakeInstallerConfig cfg_;
    std::shared_ptr<proc::IPipeServer> server_;
    std::mutex lock_;
    std::vector<update::TInstallerMessage> requests_;
    // Counts over the object's whole life, not per operation; refused polls are not counted.
    int polls_ = 0;
};

// The test program started as the installer: ORVID_FAKE_INSTALLER names the
// mode ("serve", "old", "exit"), argv[1] the channel.
int fake_installer_main(const char* mode, int argc, char** argv);

}  // namespace orvid::test
