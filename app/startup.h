#pragma once

// The server's entry point: builds every long-lived object in its fixed order and runs the event
// loop. Returns the process exit status; fatal start-up failures end the process earlier with a
// non-zero status from inside the object that failed.
int runServer(int argc, char **argv);
