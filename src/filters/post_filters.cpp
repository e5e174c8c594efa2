#include "filters/post_filters.h"

int arg_bilinear;
int arg_trilinear;
int arg_gray;

void post_filterStage()
{
}
