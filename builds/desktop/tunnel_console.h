// The tunnel console: the scripted connect sequence and the fixed status report.
#pragma once

#include <string>
#include <string_view>

// Announces a tunnel to `nodeId` over `proto`, then waits until the process is interrupted.
[[noreturn]] void connectTunnel(std::string_view nodeId, std::string_view proto);

void checkStatus();

// The protocol as the first line shows it.
std::string displayProtocol(std::string_view proto);

// The address the sequence reports for a protocol name.
std::string_view assignedAddress(std::string_view proto);
