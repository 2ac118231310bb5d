// src/proc/single_instance.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"

namespace orvid::proc {

// Keeps the program to one instance per application GUID over the message
// channel. The instance that takes the channel's lock becomes the server;
// every later one connects, hands over its command line as one JSON message
// and ends with the exit code the server answers:
//   request  {"new_instance":true,"params":[program path, arguments...]}
//   answer   {"instance_count":n,"instance_id":n,"exit_code":0|1}
//   or, to the copy started by restart, {"wait_for":<old pid>,"allow":true}.
// A later instance that cannot get an answer within the message time-out
// runs on by itself; one whose server closes the connection without an
// answer (it is going down) tries to become the server again. A restarted copy waits (pidfd) up to 30,000 ms for the
// old instance to end (else it ends with 258) and then takes over the server.
//
// Thread-safety: every method may be called from any thread. The client told
// of new instances is called on a connection thread without the controller's
// lock held, so it may call back into the controller.

class IAppInstanceControl;

class IAppInstanceNotif {
public:
    virtual ~IAppInstanceNotif() = default;
    // exit_code comes in as the controller's decision (0 admitted, 1 over the
    // limit); the client may change it. Raising base::EAbort refuses the
    // instance (1); any other exception ends that exchange without an answer.
    virtual void on_new_instance(const std::shared_ptr<IAppInstanceControl>& sender,
                                 const std::vector<std::string>& params, int32_t& exit_code) = 0;
};

class IAppInstanceControl {
public:
    virtual ~IAppInstanceControl() = default;
    virtual uint8_t max_instances() = 0;
    virtual std::string UID() = 0;
    // The server role: this instance answers the later ones.
    virtual bool is_server() = 0;
    // Admitted later instances counted by the server; in a restarted copy,
    // the values read from the hand-over answer.
    virtual int32_t instance_id() = 0;
    virtual uint8_t instance_count() = 0;
    // The client is not owned: it is forgotten once its last owner releases
    // it. nullptr removes it.
    virtual void set_notif(const std::shared_ptr<IAppInstanceNotif>& client) = 0;
    // Stops serving (waiting up to 3000 ms for the listener).
    virtual void stop() = 0;
    // Holds a shared lock on the lock file aName + ".mutex" in the runtime
    // folder (Fuid when aName is empty) for an installer to test. True when
    // held.
    virtual bool create_installer_mutex(const std::string& aName) = 0;
    virtual bool close_uid_mutex() = 0;
    // Starts the program again from /proc/self/exe with no argument; the copy
    // waits for this process to end. Later calls start nothing and return
    // true.
    virtual bool restart() = 0;
};

class EAppInstanceControlError : public base::Exception {
public:
    using base::Exception::Exception;
};

// Creates a controller (the whole hand-over runs inside; a later instance
// may end the process here) and makes the first one created the
// process-wide one. max_instances 0 counts as 1.
std::shared_ptr<IAppInstanceControl> AppInstanceControl(const std::string& app_GUID, uint8_t max_instances);
// The process-wide controller; raises EAppInstanceControlError "AppInstanceControl
// with a valid app_GUID must be called first" when none was created.
std::shared_ptr<IAppInstanceControl> AppInstanceControl();
// Stops and releases the process-wide controller (module finalisation).
void release_app_instance_control();

}  // namespace orvid::proc
