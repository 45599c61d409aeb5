// Controls the test IOC that tests/softioc.py started for this test process.
#ifndef ZUVODAV_IOC_CONTROL_H
#define ZUVODAV_IOC_CONTROL_H

#include <string>

// "stop" (kill), "start" (same ports; returns once it serves),
// "pause" (SIGSTOP: connections stay, replies stop), "resume".
void iocControl(const std::string& command);

#endif
