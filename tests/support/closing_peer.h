// For tests: the peer of a loopback listener that takes each connection and closes it at once.
// The close of a protected connection waits for the peer's end of it, so a test whose
// connection goes through needs a peer that ends it.
#pragma once
#include "tests/support/layer_control.h"

#include <atomic>
#include <chrono>
#include <thread>

class ClosingPeer {
  public:
    explicit ClosingPeer(CompatListener *listener)
        : thread_([this, listener] {
              while (!fStop_) {
                  SOCKADDR_STORAGE peer;
                  int peerLen = sizeof(peer);
                  if (CompatAcceptOne(listener, 20, &peer, &peerLen)) {
                      const SOCKADDR_IN *from = (const SOCKADDR_IN *)&peer;
                      if (peer.ss_family == AF_INET)
                          lastSource_ = ntohl(from->sin_addr.s_addr);
                      ++accepted_;
                  }
              }
          })
    {
    }
    ~ClosingPeer()
    {
        fStop_ = true;
        thread_.join();
    }
    ClosingPeer(const ClosingPeer &) = delete;
    ClosingPeer &operator=(const ClosingPeer &) = delete;

    // The connections taken so far.
    int Accepted() const
    {
        return accepted_;
    }

    // The tool may be done before this thread has taken its connection from the queue: waits up
    // to timeoutMs for the count to reach numConnections, and gives the count.
    int AcceptedWithin(int numConnections, int timeoutMs) const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (accepted_ < numConnections && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return accepted_;
    }

    // The IPv4 source address (host byte order) of the last connection taken; 0: none.
    ULONG LastSource() const
    {
        return lastSource_;
    }

  private:
    std::atomic<bool> fStop_{false};
    std::atomic<ULONG> lastSource_{0};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};
