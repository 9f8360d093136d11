#pragma once

// The whole agent: configuration, credential, one supervised session per channel, and the
// orderly stop on an interrupt. Returns the exit status.
int run_agent();
