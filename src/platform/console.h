// The text console.
#pragma once

// Clears the terminal and homes the cursor when standard output is a terminal;
// piped or redirected output gets no escape bytes.
void clrscr();
