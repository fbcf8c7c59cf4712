// esptool-js, the standard ESP flashing tool, against a ROM bootloader on a
// pseudo-terminal, without its flasher stub:
//   node flash_rom.mjs DEVICE IMAGE OFFSET
// Connects, detects the chip, reads its MAC and flash id, switches to 460800 baud, writes
// the image compressed and then plain 1 MiB further on, checks both by MD5 and leaves
// flash mode. The image's length is
// a multiple of 4 (the tool pads what it writes to one). Prints one "name: value"
// line per result and exits 0, or prints "error: ..." and exits 1.
import crypto from "node:crypto";
import fs from "node:fs";
import { ESPLoader, Transport } from "esptool-js";
import { PtySerialPort } from "./pty_serial.mjs";

const [device, imagePath, offsetText] = process.argv.slice(2);
const said = [];
const terminal = {
  clean() {},
  write(text) {
    said.push(text);
  },
  writeLine(text) {
    said.push(text);
  },
};

async function main() {
  const image = new Uint8Array(fs.readFileSync(imagePath));
  const offset = Number(offsetText);
  const transport = new Transport(new PtySerialPort(device), false);
  const loader = new ESPLoader({ transport, baudrate: 460800, romBaudrate: 115200, terminal });
  await loader.detectChip("default_reset");
  console.log(`chip: ${loader.chip.CHIP_NAME}`);
  console.log(`stub detected: ${loader.syncStubDetected}`);
  // The tool retries by the magic register when GET_SECURITY_INFO gets no proper answer.
  console.log(`autodetection retried: ${said.some((line) => line.includes("Autodetection failed"))}`);
  console.log(`description: ${await loader.chip.getChipDescription(loader)}`);
  console.log(`mac: ${await loader.chip.readMac(loader)}`);
  await loader.changeBaud();
  console.log(`baud: ${loader.baudrate}`);
  const flashId = await loader.readFlashId();
  console.log(`flash id: ${flashId.toString(16)}`);
  console.log(`flash size: ${await loader.detectFlashSize()}`);
  await loader.writeFlash({
    fileArray: [{ data: image, address: offset }],
    flashMode: "keep",
    flashFreq: "keep",
    flashSize: "keep",
    eraseAll: false,
    compress: true,
  });
  const compressed = said.find((line) => line.startsWith("Wrote ") && line.includes("compressed"));
  console.log(`written: ${compressed ?? "not compressed"}`);
  // The tool's own SPI_FLASH_MD5 request. A ROM answers the digest as 32 hex digits of
  // text; esptool-js 0.7.0 hex-encodes those characters once more (esptool.py takes them
  // as they are), so its write-time check cannot pass against a ROM and is left out.
  const md5 = async (at) => Buffer.from(await loader.flashMd5sum(at, image.length), "hex").toString("latin1");
  const expected = crypto.createHash("md5").update(image).digest("hex");
  const digest = await md5(offset);
  console.log(`md5: ${digest}`);
  console.log(`verified: ${digest === expected}`);
  // The same image in plain 16 KiB blocks (the last one padded with FF), 1 MiB further on.
  await loader.writeFlash({
    fileArray: [{ data: image, address: offset + 0x100000 }],
    flashMode: "keep",
    flashFreq: "keep",
    flashSize: "keep",
    eraseAll: false,
    compress: false,
  });
  console.log(`plain verified: ${(await md5(offset + 0x100000)) === expected}`);
  await loader.after("soft_reset");  // FLASH_BEGIN of nothing, then FLASH_END: run the application
  console.log("left flash mode: true");
  await transport.disconnect();
}

main().then(
  () => process.exit(0),
  (error) => {
    console.log(`error: ${error?.message ?? error}`);
    console.log(said.join("\n"));
    process.exit(1);
  },
);
