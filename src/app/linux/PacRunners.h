#pragma once

namespace kestro::app {

// Keeps every PAC runner that libproxy has loaded into this process loaded to the end of the
// process. libproxy unloads its modules when Qt frees its proxy factory at exit; WebKit's runner
// leaves threads of its JavaScript engine running, which then wake in unmapped code and crash the
// ending process (SIGSEGV). Call it once the event loop has ended, before the exit handlers run;
// the rest of libproxy's teardown still runs. Nothing happens where no PAC runner was loaded.
void keepPacRunnersLoaded();

}  // namespace kestro::app
