// The scripted IKE daemon of the tests.
#include "tests/support/vici_fake.h"
#include "platform/linux/vici.h"

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace {

// Plays an IKE daemon on a Unix socket in a temporary folder. The constructor binds, listens and
// starts a worker thread, which serves one client at a time: it confirms event registrations, logs
// the name of any other packet and answers it from the script of that name. Tests read the log
// from their own thread through Commands, so this mutex, shared by all the fakes, guards it. The
// destructor stops and joins the worker before it removes the socket and the folder.
std::mutex gCommandsLock;

// The daemon waits for its client as long as the client cares.
const long long kPatienceMs = 60000;

void Send(int fd, int type, const std::string &name, const std::string &message)
{
    ViciPacket p;

    p.type = type;
    p.name = name;
    p.message = message;
    ViciWritePacket(fd, p, LinuxNowMs() + kPatienceMs);
}

// Waits up to delayMs, less when the client hangs up.
void Delay(int fd, int delayMs)
{
    if (delayMs <= 0)
        return;
    // Only a hang-up is asked for, so bytes the client sends meanwhile do not cut the delay short.
    pollfd p = {fd, POLLRDHUP, 0};
    poll(&p, 1, delayMs);
}

} // namespace

ViciFakeDaemon::ViciFakeDaemon(std::map<std::string, Script> scripts)
    : ViciFakeDaemon(std::move(scripts), Behaviour())
{
}

ViciFakeDaemon::ViciFakeDaemon(std::map<std::string, Script> scripts, Behaviour behaviour)
    : scripts_(std::move(scripts)), behaviour_(behaviour)
{
    char dir[] = "/tmp/kestrava-vici-XXXXXX";
    if (mkdtemp(dir) != NULL)
        folder_ = dir;
    path_ = folder_ + "/charon.vici";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the last zero of the memset as the
    // terminator.
    strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    // Reachable for a test that drops its privileges, as the daemon's own socket is for root.
    chmod(folder_.c_str(), 0755);
    if (bind(listener_, (sockaddr *)&a, sizeof(a)) != 0 || chmod(path_.c_str(), 0666) != 0 ||
        listen(listener_, 4) != 0) {
        close(listener_);
        // With -1 the queue is not filled, Serve returns at once and the destructor has no
        // listener to close.
        listener_ = -1;
    }
    // Connections nobody accepts until the queue has no room for one more.
    while (behaviour_.fFullQueue && listener_ >= 0 && queued_.size() < 64) {
        // Non-blocking, so the connect that finds no room fails at once and ends the loop. With a
        // backlog of 4 Linux queues five connections, and the sixth fails, well short of 64.
        const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(c, (sockaddr *)&a, sizeof(a)) != 0) {
            close(c);
            break;
        }
        queued_.push_back(c);
    }
    // Started last, since Serve uses listener_ and behaviour_ right away.
    worker_ = std::thread([this] { Serve(); });
}

ViciFakeDaemon::~ViciFakeDaemon()
{
    // Set before the join, as the worker looks at it between polls and packets. Close the client
    // first: a worker waiting for its next packet may stay in that read for up to kPatienceMs.
    fStop_ = true;
    worker_.join();
    for (int c : queued_)
        close(c);
    if (listener_ >= 0)
        close(listener_);
    unlink(path_.c_str());
    rmdir(folder_.c_str());
}

std::vector<std::string> ViciFakeDaemon::Commands()
{
    std::lock_guard<std::mutex> hold(gCommandsLock);
    return commands_;
}

void ViciFakeDaemon::Answer(int client, const std::string &command)
{
    std::map<std::string, Script>::const_iterator it = scripts_.find(command);

    if (it == scripts_.end()) {
        Send(client, VICI_CMD_RESPONSE, "", "");
        return;
    }
    const Script &script = it->second;
    Delay(client, script.delayMs);
    // Raw bytes replace the whole answer: they go out unframed, with no events or response after
    // them.
    if (!script.raw.empty()) {
        (void)!send(client, script.raw.data(), script.raw.size(), MSG_NOSIGNAL);
        return;
    }
    const std::vector<std::string> *events = &script.events;
    if (!script.eventsByAsk.empty()) {
        std::lock_guard<std::mutex> hold(gCommandsLock);
        // Serve logs the command before it calls Answer, so the count is at least 1 and the first
        // ask gets index 0. With two lists, asks one, two and three use lists 0, 1 and 1: the last
        // one repeats.
        const size_t ask = (size_t)std::count(commands_.begin(), commands_.end(), command) - 1;
        events = &script.eventsByAsk[std::min(ask, script.eventsByAsk.size() - 1)];
    }
    for (int n = 0; n < script.repeatEvents && !fStop_; ++n) {
        for (const std::string &event : *events)
            Send(client, VICI_EVENT, script.eventName, event);
    }
    Send(client, VICI_CMD_RESPONSE, "", script.response);
}

void ViciFakeDaemon::Serve()
{
    while (!fStop_ && listener_ >= 0) {
        pollfd p = {listener_, POLLIN, 0};
        // A full queue must stay full, so nothing is accepted then; the short waits let the loop
        // notice fStop_.
        if (behaviour_.fFullQueue || poll(&p, 1, 20) != 1) {
            usleep(20000);
            continue;
        }
        const int c = accept(listener_, NULL, NULL);
        if (c < 0)
            continue;
        ViciPacket packet;
        while (!fStop_ && ViciReadPacket(c, LinuxNowMs() + kPatienceMs, NULL, &packet) == VICI_OK) {
            if (packet.type == VICI_EVENT_UNREGISTER)
                Delay(c, behaviour_.unregisterDelayMs);
            if (packet.type == VICI_EVENT_REGISTER || packet.type == VICI_EVENT_UNREGISTER) {
                Send(c, VICI_EVENT_CONFIRM, "", "");
                continue;
            }
            {
                // The block releases the lock before Answer, which may take it again; std::mutex
                // is not recursive, so holding it on would deadlock.
                std::lock_guard<std::mutex> hold(gCommandsLock);
                commands_.push_back(packet.name);
            }
            Answer(c, packet.name);
        }
        close(c);
    }
}

void ViciFakeUseSocket(const char *path)
{
    // The variable belongs to the whole process and outlives the fake, until a call with NULL
    // removes it.
    if (path != NULL)
        setenv("KESTRAVA_VICI_SOCKET", path, 1);
    else
        unsetenv("KESTRAVA_VICI_SOCKET");
}

void ViciFakeUseTimeout(int milliseconds)
{
    if (milliseconds > 0)
        setenv("KESTRAVA_IPSEC_TIMEOUT_MS", std::to_string(milliseconds).c_str(), 1);
    else
        unsetenv("KESTRAVA_IPSEC_TIMEOUT_MS");
}
