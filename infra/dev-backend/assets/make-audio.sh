#!/usr/bin/env bash
# Makes the seeded voicemails and call recording (spoken by espeak-ng, 8 kHz mono 16-bit WAV, as a
# phone line carries them). The files are kept in the repository; run this only to change them.
# Needs Debian's espeak-ng and sox.
set -euo pipefail
cd "$(dirname "$0")/audio"

say() { # voice, output, text
  espeak-ng -v "$1" -s 150 -w "/tmp/velmara-say.wav" "$3"
  sox "/tmp/velmara-say.wav" -r 8000 -c 1 -b 16 "$2" norm -3
}

say en-us+f3 voicemail-1.wav "Hi, this is Priya from Northwind Traders. Could someone call me back about the spring order? Thanks."
say en-gb+m3 voicemail-2.wav "Hello, it's Marcus at Contoso Dental. Our phones dropped twice this morning. Please give me a ring."
say en-us+m2 voicemail-3.wav "Hi there. I'd like to book a demo for next week. My number is the one I'm calling from."
say en-us+f2 voicemail-4.wav "This is Tom at Fabrikam. The dock scanner shows error forty two again. Call me when you can."

# The recorded call: the agent and the customer in turn, with a short pause between them.
parts=()
i=0
while IFS='|' read -r voice text; do
  say "$voice" "/tmp/velmara-part-$i.wav" "$text"
  sox -n -r 8000 -c 1 -b 16 "/tmp/velmara-gap-$i.wav" trim 0 0.4
  parts+=("/tmp/velmara-part-$i.wav" "/tmp/velmara-gap-$i.wav")
  i=$((i + 1))
done <<'LINES'
en-us+m3|Thanks for calling Velmara Demo, this is Alex. How can I help?
en-us+f3|Hi Alex, it's Priya. I wanted to confirm the delivery date for our order.
en-us+m3|Sure. It is scheduled for the twelfth. Would the fourteenth suit you better?
en-us+f3|Yes, the fourteenth would be perfect. Thank you!
LINES
sox "${parts[@]}" recording-1.wav
rm -f /tmp/velmara-say.wav /tmp/velmara-part-*.wav /tmp/velmara-gap-*.wav
for f in *.wav; do printf '%s %s s\n' "$f" "$(soxi -D "$f")"; done
