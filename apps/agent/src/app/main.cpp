// kavro-agent: started by launchd for the logged-in user; configured only by the environment.
#include "app/run.hpp"

int main() { return run_agent(); }
