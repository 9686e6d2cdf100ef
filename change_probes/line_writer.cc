/*
 * Writes the two protocol lines, each ending in its line feed.
 */
#include "change_probes/line_writer.h"

#include "platform/standard_output.h"

void writeReadyLine() { platform::writeOutputLine("ready\n"); }
void writeChangeLine() { platform::writeOutputLine("change\n"); }
