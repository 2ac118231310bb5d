// Real ffmpeg writes a PNG stream into the data server; the splitter cuts it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proc/data_server.h"
#include "proc/guid_text.h"
#include "proc/png_splitter.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::proc;
using orvid::base::TBytes;

namespace {

// The data sink of a preview: every chunk goes through a splitter and the
// complete images are kept.
struct PreviewSink : INamedPipeDataSink {
    // Lives as long as the sink because a chunk may end in the middle of an image, and the rest
    // has to join it on the next call.
    std::shared_ptr<IPngDemuxer> demuxer = new_png_demuxer();
    // Guards the splitter and the images, which the connection fills and the test thread reads.
    std::mutex lock;
    std::vector<TPngTransportRecord> images;
    void data_received(const std::shared_ptr<INamedPipeConnection>&, TBytes& data) override {
        std::lock_guard<std::mutex> guard(lock);
        if (!demuxer->push_data(data)) return;
        // One chunk can complete more than one image, so the loop runs until none is left. The
        // record is moved out each time and filled again by the next have_png.
        TPngTransportRecord r;
        while (demuxer->have_png(r, true)) images.push_back(std::move(r));
    }
};

}  // namespace

// The server must be listening before ffmpeg starts, because ffmpeg connects to it as a client.
// With the limit of one connection the listener then ends by itself, and the wait after the run
// covers bytes still on their way when ffmpeg exits.
TEST(PreviewStream, FfmpegImagesArriveWholeAndInOrder) {
    auto sink = std::make_shared<PreviewSink>();
    auto server = new_named_pipe_server("cvt_" + new_guid_text().substr(1, 8), 255, 4096);
    server->set_buffer_size(32768);
    server->set_connect_timeout(50000);
    server->set_direction(pipedirection_inbound);
    server->set_max_total_connections(1);
    server->register_data_sink(sink);
    ASSERT_TRUE(server->start(true));
    std::string out;
    int rc = test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc=size=64x48:rate=5", "-t", "2", "-f", "image2pipe", "-vcodec", "png",
                                server->path()},
                               &out);
    ASSERT_EQ(rc, 0) << out;
    // ffmpeg has closed its end; wait until the connection has delivered all.
    EXPECT_FALSE(server->WaitUntilNoClient(1)) << "the listener stopped after its one client";
    // Held for the remaining checks, as the images and the splitter are read directly.
    std::lock_guard<std::mutex> guard(sink->lock);
    ASSERT_EQ(sink->images.size(), 10u) << "2 s at 5 frames per second";
    for (size_t i = 0; i < sink->images.size(); ++i) {
        const auto& img = sink->images[i];
        SCOPED_TRACE(i);
        // The index counts from 1, so the image at position 0 carries 1.
        EXPECT_EQ(img.index, static_cast<int32_t>(i + 1));
        EXPECT_EQ(img.width, 64u);
        EXPECT_EQ(img.height, 48u);
        EXPECT_EQ(img.interlace, 0);
    }
    EXPECT_EQ(sink->demuxer->buffered(), 0u) << "nothing left over";

    // Decode the last image independently: chunk CRCs, IHDR and the inflated
    // size of the pixel rows.
    test::TempDir tmp;
    const std::string file = tmp.file("last.png");
    const auto& last = sink->images.back().data;
    test::write_file(file, std::string(last.begin(), last.end()));
    // Each chunk takes 12 bytes besides its body: length, type and CRC, four each. Ending exactly
    // at the file's length after IEND shows that the splitter added nothing behind the image. Each
    // row has one filter byte before its pixels, so 64 by 48 in 8-bit RGB must inflate to 48 * (1
    // + 192) = 9264 bytes.
    const std::string script =
        "import struct,sys,zlib\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "assert d[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\n"
        "p=8;idat=b'';w=h=0\n"
        "while p<len(d):\n"
        "  n,t=struct.unpack('>I4s',d[p:p+8]);body=d[p+8:p+8+n]\n"
        "  assert struct.unpack('>I',d[p+8+n:p+12+n])[0]==zlib.crc32(t+body)\n"
        "  if t==b'IHDR': w,h,bd,ct=struct.unpack('>IIBB',body[:10])\n"
        "  if t==b'IDAT': idat+=body\n"
        "  p+=12+n\n"
        "  if t==b'IEND': break\n"
        "assert p==len(d)\n"
        "ch={0:1,2:3,3:1,4:2,6:4}[ct]\n"
        "raw=zlib.decompress(idat)\n"
        "assert len(raw)==h*(1+w*ch*bd//8),len(raw)\n"
        "print(w,h)\n";
    std::string decoded;
    ASSERT_EQ(test::run_capture({"/usr/bin/python3", "-c", script, file}, &decoded), 0) << decoded;
    EXPECT_EQ(decoded, "64 48\n");
}
