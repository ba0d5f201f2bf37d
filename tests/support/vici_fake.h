// For tests: an IKE daemon on a unix socket in a folder of its own, answering every command
// with the events scripted for it and an empty response, or with what a hostile daemon would
// send: late answers, raw bytes, floods, a full accept queue. Stops when destroyed.
#pragma once
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class ViciFakeDaemon {
  public:
    // By command name: the event name, the events it streams before the response (all of them
    // repeatEvents times), and the response's message (empty by default). delayMs holds the
    // answer back, until the client hangs up at the latest; raw, when set, is sent as it is
    // in place of the whole answer.
    struct Script {
        Script(std::string eventName_ = std::string(), std::vector<std::string> events_ = {},
               std::string response_ = std::string())
            : eventName(std::move(eventName_)), events(std::move(events_)),
              response(std::move(response_))
        {
        }
        std::string eventName;
        std::vector<std::string> events;
        std::string response;
        int delayMs = 0;
        std::string raw;
        int repeatEvents = 1;
        // When not empty, the events of each ask of the command in turn, the last one's for
        // every ask after them, in place of events: a daemon whose state moves between asks.
        std::vector<std::vector<std::string>> eventsByAsk;
    };
    // How the daemon treats connections and registrations.
    struct Behaviour {
        int unregisterDelayMs = 0; // before confirming an unregistration
        bool fFullQueue = false;   // accepts nobody, and its accept queue is full
    };
    explicit ViciFakeDaemon(std::map<std::string, Script> scripts);
    ViciFakeDaemon(std::map<std::string, Script> scripts, Behaviour behaviour);
    ~ViciFakeDaemon();
    ViciFakeDaemon(const ViciFakeDaemon &) = delete;
    ViciFakeDaemon &operator=(const ViciFakeDaemon &) = delete;

    const std::string &Path() const
    {
        return path_;
    }
    // The commands asked for, in order.
    std::vector<std::string> Commands();

  private:
    void Serve();
    void Answer(int client, const std::string &command);

    std::map<std::string, Script> scripts_;
    Behaviour behaviour_;
    std::string folder_;
    std::string path_;
    int listener_ = -1;
    std::vector<int> queued_; // the connections that fill a full accept queue
    std::atomic<bool> fStop_{false};
    std::vector<std::string> commands_;
    std::thread worker_;
};

// The run's settings as a test chooses them, through the environment the provider reads: the
// daemon's socket and the run's deadline. NULL and 0 restore the defaults.
void ViciFakeUseSocket(const char *path);
void ViciFakeUseTimeout(int milliseconds);
