// Readers of the kernel's counter files. Each parser takes an opened stream
// so that fixtures can stand in for procfs; the wrappers open the real files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// OutSegs, RetransSegs and CurrEstab of the "Tcp:" value line. 0 on success;
// -1 (outputs untouched) when no usable pair of "Tcp:" lines is found within
// the first 256 pieces of at most 1023 bytes (or, for the file, 64 KiB).
int read_tcp_snmp(FILE* in, uint64_t& out_segs, uint64_t& retrans_segs, uint64_t& curr_estab);
int read_tcp_snmp(uint64_t& out_segs, uint64_t& retrans_segs, uint64_t& curr_estab);

// Received and transmitted bytes summed over every interface, as decimal
// strings; "0", "0" when nothing could be read, or when the file goes on
// past 2^18 pieces of at most 511 bytes.
std::vector<std::string> read_dev_totals(FILE* in);
std::vector<std::string> read_dev_totals();
