// Thumbnails: Lanczos3 scaling, top crops and lossless WebP encoding.
#pragma once
