// Times in reports: RFC 3339 in UTC with milliseconds,
// "2027-01-02T14:48:34.125Z", which sorts as text in time order.
#ifndef NOLT_TOOLS_REPORT_RFC3339_H_
#define NOLT_TOOLS_REPORT_RFC3339_H_

#include <chrono>
#include <string>

namespace nolt::report {

std::string Rfc3339(std::chrono::system_clock::time_point t);

}  // namespace nolt::report

#endif  // NOLT_TOOLS_REPORT_RFC3339_H_
