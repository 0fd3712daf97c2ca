// The one translation unit that holds stb_image's implementation; PNG is all we read.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>
