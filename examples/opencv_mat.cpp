// A cv::Mat onto the interleaved call: data, rows, cols, channels, the row
// step in bytes, the depth as the sample type, OpenCV's BGR order.
//
//   quorvel_opencv_example [IMAGE.ppm]
//
// Denoises a noisy BGR copy of the image, through a region of interest (its
// rows are further apart than its width), and checks the result against the
// same pixels as packed RGB.
#include <opencv2/core.hpp>
#include <quorvel/denoise.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <vector>

namespace {

quorvel::SampleType sampleTypeOf(const cv::Mat& mat) {
  switch (mat.depth()) {
    case CV_8U: return quorvel::SampleType::UInt8;
    case CV_16U: return quorvel::SampleType::UInt16;
    case CV_32F: return quorvel::SampleType::Float32;
    case CV_64F: return quorvel::SampleType::Float64;
    default: throw std::invalid_argument("quorvel takes 8-bit, 16-bit, float or double cv::Mat");
  }
}

quorvel::InterleavedImageView viewOf(const cv::Mat& mat) {
  return {mat.data, mat.rows, mat.cols, mat.channels(), static_cast<std::ptrdiff_t>(mat.step[0]), sampleTypeOf(mat),
          quorvel::ChannelOrder::Bgr};
}

quorvel::MutableInterleavedImageView mutableViewOf(cv::Mat& mat) {
  return {mat.data, mat.rows, mat.cols, mat.channels(), static_cast<std::ptrdiff_t>(mat.step[0]), sampleTypeOf(mat),
          quorvel::ChannelOrder::Bgr};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const quorvel::PlanarImage clean = quorvel::readNetpbm(argc > 1 ? argv[1] : QUORVEL_FIXTURE_DIR "/astronaut_crop96x80.ppm");
    const int rows = clean.shape.rows;
    const int cols = clean.shape.cols;
    const std::vector<double> noisy = quorvel::addGaussianNoise(clean.values, 20.0 / 255.0, 3);
    const std::size_t plane = static_cast<std::size_t>(rows) * cols;

    // The image in the middle of a larger BGR canvas; `bgr` is a region of it.
    cv::Mat canvas(rows + 4, cols + 8, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat bgr = canvas(cv::Rect(3, 2, cols, rows));
    std::vector<unsigned char> rgb(plane * 3);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        for (int k = 0; k < 3; ++k) {
          const double v = std::fmin(1.0, std::fmax(0.0, noisy[r + static_cast<std::size_t>(rows) * c + plane * k]));
          const auto sample = static_cast<unsigned char>(std::lround(v * 255.0));
          bgr.at<cv::Vec3b>(r, c)[2 - k] = sample;
          rgb[(static_cast<std::size_t>(r) * cols + c) * 3 + k] = sample;
        }
      }
    }

    cv::Mat denoised(bgr.size(), bgr.type());
    quorvel::denoise(viewOf(bgr), mutableViewOf(denoised), 20.0);

    std::vector<unsigned char> expected(rgb.size());
    quorvel::denoise({rgb.data(), rows, cols, 3, 0, quorvel::SampleType::UInt8},
                     {expected.data(), rows, cols, 3, 0, quorvel::SampleType::UInt8}, 20.0);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        for (int k = 0; k < 3; ++k) {
          if (denoised.at<cv::Vec3b>(r, c)[2 - k] != expected[(static_cast<std::size_t>(r) * cols + c) * 3 + k]) {
            std::fprintf(stderr, "quorvel_opencv_example: BGR and RGB results differ at (%d, %d)\n", r, c);
            return 1;
          }
        }
      }
    }
    std::printf("cv::Mat %d x %d BGR (step %zu bytes): denoised, equal to the packed RGB call\n", cols, rows, bgr.step[0]);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvel_opencv_example: %s\n", error.what());
    return 1;
  }
}
