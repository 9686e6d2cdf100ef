// The plain line protocol of linkprobe and powerprobe: "ready" once, then "change" per
// notification. Each line goes to standard output in one write(2) of its own, unbuffered, so
// lines from two threads never mix.
#pragma once

void writeReadyLine();
void writeChangeLine();
