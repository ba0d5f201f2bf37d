// For tests: an IKE daemon on a unix socket in a folder of its own, answering every command
// with the events scripted for it and an empty response. Stops when destroyed.
#pragma once
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

class ViciFakeDaemon {
  public:
    // By command name: the event name, the events it streams before the response, and the
    // response's message (empty by default).
    struct Script {
        std::string eventName;
        std::vector<std::string> events;
        std::string response;
    };
    explicit ViciFakeDaemon(std::map<std::string, Script> scripts);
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

    std::map<std::string, Script> scripts_;
    std::string folder_;
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> fStop_{false};
    std::vector<std::string> commands_;
    std::thread worker_;
};
