/*
 * Chooses the parser by family: tm50 gets a TM50 endpoint, and every other family gets a TM40
 * endpoint that keeps the family passed in.
 */
#include "scanner/protocol/ScannerProtocolEndpoint.h"

#include "scanner/protocol/TM40ProtocolEndpoint.h"
#include "scanner/protocol/TM50ProtocolEndpoint.h"

namespace quorvel {

std::unique_ptr<ScannerProtocolEndpoint> makeScannerProtocolEndpoint(ScannerFamily family)
{
    if (family == ScannerFamily::tm50) return std::make_unique<TM50ProtocolEndpoint>();
    return std::make_unique<TM40ProtocolEndpoint>(family);
}

}  // namespace quorvel
