// Readers of the parts of a client derivation plan: `DerivationRequest`,
// `BaseDataCoverage`, `BaseIdentity`, `SourceBoundary` and
// `TerminalNoTradeTail`, into the engine's records of those names. Same rules
// as the descriptor plan records (unknown members skipped, duplicates and
// missing members named, positional arrays "struct X with N elements");
// `null` only for `terminal_no_trade_tail`. No consistency rule is checked
// here: the executor and the engine's derivation enforce them.
#pragma once

#include "derive/client_derivation_plan.hpp"
#include "json_reader.hpp"

namespace orv::remote {

cme::Result<cme::DerivationRequest> read_derivation_request(cme::JsonRef v);
cme::Result<cme::BaseDataCoverage> read_base_data_coverage(cme::JsonRef v);
cme::Result<cme::BaseIdentity> read_base_identity(cme::JsonRef v);
cme::Result<cme::SourceBoundary> read_source_boundary(cme::JsonRef v);
cme::Result<cme::TerminalNoTradeTail> read_terminal_no_trade_tail(cme::JsonRef v);

}  // namespace orv::remote
