// What the view-model tests against scanner-sim share: a fake USB bus whose ttys are the
// simulators' pseudo-terminals, dependencies that open a pty without modem lines, and
// waits for a task's end that keep the event loop running.
#pragma once

#include "ViewModelTestSupport.h"

#include "support/Await.h"
#include "support/FakeUsbBus.h"

#include "ScannerSimulator.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <fstream>

namespace quorvel {

using testing::await;
using testing::FakeUsbBus;

inline Dependencies offlineDependencies(const testing::TestWorld& world)
{
    Dependencies deps = world.dependencies();
    auto serial = std::make_shared<SerialClientFactory>();
    serial->options.controlsDTR = false;  // a pty has no modem lines
    deps.serialClients = serial;
    return deps;
}

inline sim::SimConfig simConfig(sim::Family family, std::uint8_t idByte = 0x0A)
{
    sim::SimConfig config;
    config.family = family;
    config.uniqueID[0] = idByte;
    return config;
}

}  // namespace quorvel
