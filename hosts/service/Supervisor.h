// The service as several processes: the one systemd starts runs copies of
// the program, each a whole server with its own worker on the shared port,
// and keeps them running.
//
// A process that ends unasked is started again after a pause that doubles
// from 1 s to 60 s while it keeps ending within a minute. SIGTERM is passed
// on, and the supervisor ends when every process has; SIGHUP is passed on
// (each reopens its log). Each process writes a log of its own,
// OrvexWebServerService@<number>.log; the supervisor's own lines go to
// the service's log. Systemd is told the service is ready once every
// process listens. The metrics, where ORVEX_METRICS_ADDRESS asks for them,
// are served at that address for all processes, each series labelled with
// its process.
#pragma once

#include <string>
#include <string_view>

#include "hosts/service/ServiceSettings.h"

namespace orvex::service {

// What ORVEX_PROCESSES asks for: "auto" is the number of CPUs this process
// may run on, a number is itself (1 to 1024); unset or empty is 1. Anything
// else fails, naming the variable.
int ProcessCount(std::string_view text);

// Runs processes copies of the program (this executable, with this
// environment) until SIGTERM or SIGINT; the signals are blocked in the
// calling thread. The exit status of the service.
int Supervise(int processes, const TServiceSettings& settings, const std::string& logPath);

// In a process the supervisor started: tells it the process listens, and
// where its metrics are (0: nowhere). Nothing in a process started otherwise.
void TellSupervisorReady(int metricsPort);

// Joins the metrics texts of processes (each in Prometheus' text form, as
// Render makes them) into one: each family once, with every process's
// samples in it, each labelled process="<number>". Pure, for tests.
std::string JoinMetrics(const std::vector<std::pair<int, std::string>>& texts);

}  // namespace orvex::service
