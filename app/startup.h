#pragma once

// The server's entry point: builds every long-lived object in its fixed order and runs the event
// loop. Returns the process exit status. This is the one place that decides to end the process:
// the objects it builds report a failure (a listener that cannot bind, a lost database) and it
// logs the fatal line and returns a non-zero status.
int runServer(int argc, char **argv);
