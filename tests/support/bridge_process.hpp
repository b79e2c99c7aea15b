// The bridge as a user runs it: a separate process in the test's working directory, on a free
// loopback port, with a token the test knows.
#pragma once

#include <sys/types.h>

#include <string>

namespace quillfen::testing {

class BridgeProcess {
 public:
  // Starts the bridge `binary` with `--port <free port> --token <token>`, its standard output
  // going to "bridge.out"; returns once the port accepts connections (throws when it never does).
  BridgeProcess(const std::string& binary, const std::string& token);
  // Ends the bridge and waits for it.
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  int port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace quillfen::testing
